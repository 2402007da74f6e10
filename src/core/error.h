#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace odb {

// An error is a message and, where one exists, the error that caused it.
// Its plain text is the message alone; the cause is kept for logs and tests.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // The message followed by every cause, "outer: inner: innermost".
    std::string full_text() const {
        std::string text = message_;
        for (const Error* c = cause(); c; c = c->cause())
            text += ": " + c->message();
        return text;
    }

    bool operator==(const Error& other) const { return message_ == other.message_; }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

inline const std::string& to_string(const Error& error) { return error.message(); }

// The outcome of anything that can fail. [[nodiscard]]: an error dropped
// without a look is a compile error; `(void)` says it is dropped on purpose.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result() = default;
    Result(Base base) : Base(std::move(base)) {}
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}

}  // namespace odb

// Propagates the error of a Result, else yields its value (void for Result<void>).
#define TRY(expression)                                                  \
    __extension__({                                                      \
        auto _odb_try_result = (expression);                             \
        if (!_odb_try_result)                                            \
            return std::unexpected(std::move(_odb_try_result).error());  \
        std::move(_odb_try_result).value();                              \
    })
