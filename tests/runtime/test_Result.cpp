// Result codes: the numbers peers and stored diagnostics know, and a text of its own
// for each in the log.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/Result.hpp"

namespace {

// Each named code is checked against a literal number rather than another constant, so a
// renumbered enumerator fails here.
TEST(ResultTest, EveryNamedCodeKeepsItsNumberAndHasATextOfItsOwn)
{
    struct Case
    {
        Z3Result    code;
        int32_t     number;
        const char *text;
    };
    const Case cases[] = {
        {kZ3Ok, 0, "success"},
        {kZ3PropertyChanged, 3, "property changed"},
        {kZ3SendPrivateReply, 4, "send the private reply"},
        {kZ3NanomsgRefused, 152, "refused by nanomsg"},
        {kZ3ErrNoEntry, -1, "nothing listed"},
        {kZ3ErrNoAnswer, -2, "no answer in time"},
        {kZ3ErrNoMemory, -3, "no memory"},
        {kZ3ErrNoCcuChannel, -100, "no CCU channel"},
        {kZ3ErrOpen, -101, "cannot be opened"},
        {kZ3ErrEmpty, -103, "empty"},
        {kZ3ErrQueueFull, -104, "queue full"},
        {kZ3ErrMissingArg, -200, "missing argument"},
        {kZ3ErrInvalidArg, -201, "invalid argument"},
        {kZ3ErrNotSupported, -202, "method not supported"},
        {kZ3ErrEnvelopeMember, -301, "envelope member missing"},
        {kZ3ErrJson, -302, "JSON not parseable or member missing"},
        {kZ3ErrTag, -303, "unexpected frame tag"},
        {kZ3ErrStatus, -304, "non-zero status"},
        {kZ3ErrNotFound, -900, "not found"},
        {kZ3ErrFull, -901, "queue full or device offline"},
        {kZ3ErrBusy, -902, "busy"},
        {kZ3ErrRefused, -904, "refused or storage failure"},
        {kZ3ErrFieldsMissing, -906, "fields missing"},
        {kZ3ErrTableFull, -907, "list or table full"},
        {kZ3ErrNoHandler, -908, "no handler"},
        {kZ3ErrThread, -909, "thread or private request failed"},
        {kZ3ErrOtherProduct, -910, "product id not handled by this model"},
        {kZ3ErrFailed, -999, "failure"},
    };
    // This set collects every text. A text already present makes insert return false, which flags
    // two codes sharing one text.
    std::set<std::string> texts;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.number);
        // The cast compares the number stored in the enumerator itself.
        EXPECT_EQ(c.number, static_cast<int32_t>(c.code));
        // STREQ compares the texts by content, not by pointer.
        EXPECT_STREQ(c.text, kZ3ResultText(c.code));
        EXPECT_TRUE(texts.insert(kZ3ResultText(c.code)).second) << "text shared with another code";
    }
}

TEST(ResultTest, ANumberWithoutANameIsUnknown)
{
    // Gaps between named codes (-903, -905, -102), positives past 4, and values below -999 all
    // give the same "unknown result" text. kZ3ResultText also accepts a plain int32_t.
    for (int32_t number : {-903, -905, -102, 1, 5, -1000})
        EXPECT_STREQ("unknown result", kZ3ResultText(number)) << number;
}

} // namespace
