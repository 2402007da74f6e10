#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace odb {

// What a caller that must tell failures apart goes by: never the text.
enum class ErrorKind {
    unspecified,
    too_large,    // over a size bound
    no_answer,    // a peer took the connection, then said nothing in time
    unreachable,  // no peer to be reached, or none that answered in time (no server at its socket)
    http_status,  // answered with a status outside 200-299, held in code()
    not_found,    // what was asked for by name (a window, an operation, a command) is not there
    bad_reply,    // an answer that its protocol does not allow (a command's reply that is not JSON)
};

// An error is a message and, where one exists, the error that caused it,
// and a kind where callers must tell it apart from other failures.
// Its plain text is the message alone; the cause is kept for logs and tests.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}
    Error(ErrorKind kind, std::string message, long code = 0)
        : message_(std::move(message)), kind_(kind), code_(code) {}
    Error(ErrorKind kind, std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))), kind_(kind) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    ErrorKind kind() const { return kind_; }
    // The number that goes with the kind (the HTTP status); 0 otherwise.
    long code() const { return code_; }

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
    ErrorKind kind_ = ErrorKind::unspecified;
    long code_ = 0;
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
