// Result codes shared by every module. Operations return these 32-bit values (0 for
// success, negative for a failure); nothing throws across a module boundary. The
// numbers are fixed: peers, logs and stored diagnostics know them.
#pragma once

#include <cstdint>
#include <optional>

enum Z3Result : int32_t
{
    kZ3Ok                 = 0,
    kZ3PropertyChanged    = 3,    // thing model slot: a property changed
    kZ3SendPrivateReply   = 4,    // thing model slot: send the private reply
    kZ3NanomsgRefused     = 152,  // a channel send refused by nanomsg
    kZ3ErrNoEntry         = -1,   // nothing to use in a list (an empty product list, no route line)
    kZ3ErrNoAnswer        = -2,   // no answer in time
    kZ3ErrNoMemory        = -3,
    kZ3ErrNoCcuChannel    = -100,
    kZ3ErrOpen            = -101, // a file, port or socket cannot be opened
    kZ3ErrEmpty           = -103, // a table that must hold a row is empty (the route table)
    kZ3ErrQueueFull       = -104, // a bounded queue is full: the item is dropped
    kZ3ErrMissingArg      = -200,
    kZ3ErrInvalidArg      = -201,
    kZ3ErrNotSupported    = -202, // method not supported
    kZ3ErrEnvelopeMember  = -301, // envelope member missing
    kZ3ErrJson            = -302, // JSON not parseable, member missing, or an answer about another device
    kZ3ErrTag             = -303, // frame does not start with the expected tag
    kZ3ErrStatus          = -304, // the device or coprocessor answered with a non-zero status
    kZ3ErrNotFound        = -900, // not found or empty
    kZ3ErrFull            = -901, // queue full, or device offline
    kZ3ErrBusy            = -902,
    kZ3ErrRefused         = -904, // refused, or storage failure
    kZ3ErrFieldsMissing   = -906,
    kZ3ErrTableFull       = -907,
    kZ3ErrNoHandler       = -908, // also: index out of range in a container
    kZ3ErrThread          = -909, // a thread cannot be created or stopped, or a private request failed
    kZ3ErrOtherProduct    = -910, // the message came from a product id this model does not handle
    kZ3ErrFailed          = -999,
};

// A short text for the log ("no answer in time", ...); "unknown result" otherwise.
const char *kZ3ResultText(int32_t result);

// A send that may not take place: empty when nothing was sent (no receiver installed
// or attached), else the send's result. "Nothing sent" is not a result code.
using Z3SendResult = std::optional<int32_t>;

// Marks a result that the caller ignores on purpose.
inline void kZ3IgnoreResult(int32_t) {}
inline void kZ3IgnoreResult(const Z3SendResult &) {}
