#pragma once

#include <QtGlobal>

#include <vector>

namespace tovani::kit {

// Which origins of one hedged payload probe have sent their response head.
// The attempts and the hedging loop share it on one thread.
class AnsweredFlags {
public:
    explicit AnsweredFlags(qsizetype count) : flags_(size_t(count), false) {}

    // An index outside the origins is a programming error (throws std::out_of_range).
    void mark(qsizetype index) { flags_.at(size_t(index)) = true; }
    bool isMarked(qsizetype index) const { return flags_.at(size_t(index)); }

private:
    std::vector<bool> flags_;
};

} // namespace tovani::kit
