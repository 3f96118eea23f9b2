// The hook slot: readers see the table installed last, a table already read stays
// valid across later installs, and a reset leaves only the table it installs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/HookSlot.hpp"

namespace {

struct Hooks
{
    int (*number)()                   = nullptr;
    std::function<std::string()> name = nullptr;
};

int One() { return 1; }
int Two() { return 2; }

TEST(HookSlotTest, ReadersSeeTheLatestTableAndOldReadsStayValid)
{
    HookSlot<Hooks> slot;
    EXPECT_EQ(nullptr, slot.Get().number) << "an empty table before any install";

    slot.Install({One, [] { return std::string("first"); }});
    const Hooks &first = slot.Get();
    slot.Install({Two, [] { return std::string("second"); }});
    EXPECT_EQ(2, slot.Get().number());
    EXPECT_EQ("second", slot.Get().name());
    // A call that loaded the old table before the install finishes on it.
    EXPECT_EQ(1, first.number());
    EXPECT_EQ("first", first.name());
    EXPECT_NE(&first, &slot.Get());

    slot.Reset({One, nullptr});
    EXPECT_EQ(1, slot.Get().number());
    EXPECT_FALSE(slot.Get().name);
}

} // namespace
