/*
 * RAII holders for GObject references and signal handlers. GObjectPtr owns exactly one reference
 * and gives it up in reset or its destructor, and SignalConnection owns one handler id. Both are
 * move-only, so each reference or handler is released once. SignalConnection also keeps a weak
 * pointer to its instance, which GObject clears at finalisation, so a later disconnect does
 * nothing.
 */
#pragma once

#include <glib-object.h>

#include <utility>

namespace odb::platform::gtk {

// Owns one reference of a GObject.
template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" return).
    static GObjectPtr adopt(T* object) {
        GObjectPtr pointer;
        pointer.object_ = object;
        return pointer;
    }
    // Adds a reference of its own; a floating reference is sunk.
    static GObjectPtr retain(T* object) {
        GObjectPtr pointer;
        // g_object_ref_sink takes over a floating reference or adds a normal one, so either way
        // the holder owns exactly one.
        pointer.object_ = object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr;
        return pointer;
    }
    ~GObjectPtr() { reset(); }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            // The held reference is dropped before the other's is taken, and the other is left
            // empty.
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;

    void reset() {
        if (object_)
            g_object_unref(std::exchange(object_, nullptr));
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// One signal handler connection, disconnected at destruction.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data)
        : instance_(instance), id_(g_signal_connect(instance, signal, callback, data)) {
        // Disconnecting after the instance is gone must not touch freed memory.
        g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    ~SignalConnection() { disconnect(); }
    SignalConnection(SignalConnection&& other) noexcept { take(other); }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            take(other);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;

    void disconnect() {
        if (instance_) {
            g_signal_handler_disconnect(instance_, id_);
            g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
            instance_ = nullptr;
        }
    }

private:
    // The weak pointer is registered at the address of other.instance_. It is moved to this
    // object's field; otherwise finalisation would write null into the moved-from object.
    void take(SignalConnection& other) {
        instance_ = other.instance_;
        id_ = other.id_;
        if (instance_) {
            g_object_remove_weak_pointer(G_OBJECT(instance_), &other.instance_);
            g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
        }
        other.instance_ = nullptr;
    }

    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

}  // namespace odb::platform::gtk
