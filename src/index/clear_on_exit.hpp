// Scratch that an index keeps between calls must be clear again when a call
// ends, whether it returns or fails midway (an allocation of the exact
// policy's partials can fail anywhere): one guard restores it on either path.
#pragma once

#include <utility>

namespace tfidf {

// Runs `restore` when the scope ends, by return or by exception, unless the
// work has left the scratch clear itself and said so with `disarm`.
template <class Restore>
class ClearOnExit {
public:
    explicit ClearOnExit(Restore restore) : restore_(std::move(restore)) {}
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;
    ~ClearOnExit() {
        if (armed_) restore_();
    }

    void disarm() { armed_ = false; }

private:
    Restore restore_;
    bool armed_ = true;
};

}  // namespace tfidf
