#pragma once

#include <functional>

// A two-way binding to a flag owned by another screen.
struct BoolBinding {
    std::function<bool()> get;
    std::function<void(bool)> set;

    bool value() const { return get ? get() : false; }
    void setValue(bool value) const
    {
        if (set)
            set(value);
    }
};
