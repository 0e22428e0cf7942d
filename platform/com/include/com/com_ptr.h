#pragma once
// An owning interface pointer: releases its one reference when it goes, so
// every path out of a COM client gives back what it took.

#include <utility>

#include "com/unknown.h"

namespace com {

template <class Interface>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    // Takes over a reference the caller owns.
    static ComPtr adopt(Interface* object) {
        ComPtr p;
        p.object_ = object;
        return p;
    }

    Interface* get() const { return object_; }
    Interface* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // For out parameters: drops what is held and lends the slot.
    Interface** put() {
        reset();
        return &object_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    void reset() {
        if (object_) std::exchange(object_, nullptr)->Release();
    }
    // Hands the reference to the caller.
    Interface* detach() { return std::exchange(object_, nullptr); }

private:
    Interface* object_ = nullptr;
};

}  // namespace com
