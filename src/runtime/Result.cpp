// Result texts: see Result.hpp.
#include "runtime/Result.hpp"

// Maps a result code to its fixed log text by an exact match on the number. Any value that is not
// an enumerator falls to "unknown result", whether it is another negative code or a positive
// count. Every text is a string literal, so the pointer stays valid for the whole program and is
// never freed.
const char *kZ3ResultText(int32_t result)
{
    // The switch takes a plain int32_t, so a code from a peer or from a stored diagnostic is
    // matched without first being cast to Z3Result.
    switch (result)
    {
    case kZ3Ok:
        return "success";
    // Codes 3, 4 and 152 are positive, so a caller that treats only negative values as failures
    // does not see these as failures.
    case kZ3PropertyChanged:
        return "property changed";
    case kZ3SendPrivateReply:
        return "send the private reply";
    case kZ3NanomsgRefused:
        return "refused by nanomsg";
    case kZ3ErrNoEntry:
        return "nothing listed";
    case kZ3ErrNoAnswer:
        return "no answer in time";
    case kZ3ErrNoMemory:
        return "no memory";
    case kZ3ErrNoCcuChannel:
        return "no CCU channel";
    case kZ3ErrOpen:
        return "cannot be opened";
    case kZ3ErrEmpty:
        return "empty";
    case kZ3ErrQueueFull:
        return "queue full";
    case kZ3ErrMissingArg:
        return "missing argument";
    case kZ3ErrInvalidArg:
        return "invalid argument";
    case kZ3ErrNotSupported:
        return "method not supported";
    case kZ3ErrEnvelopeMember:
        return "envelope member missing";
    case kZ3ErrJson:
        return "JSON not parseable or member missing";
    case kZ3ErrTag:
        return "unexpected frame tag";
    case kZ3ErrStatus:
        return "non-zero status";
    case kZ3ErrNotFound:
        return "not found";
    // The header gives kZ3ErrFull and kZ3ErrRefused two causes each, so their texts name both and
    // the log cannot tell which one occurred.
    case kZ3ErrFull:
        return "queue full or device offline";
    case kZ3ErrBusy:
        return "busy";
    case kZ3ErrRefused:
        return "refused or storage failure";
    case kZ3ErrFieldsMissing:
        return "fields missing";
    case kZ3ErrTableFull:
        return "list or table full";
    case kZ3ErrNoHandler:
        return "no handler";
    case kZ3ErrThread:
        return "thread or private request failed";
    case kZ3ErrOtherProduct:
        return "product id not handled by this model";
    case kZ3ErrFailed:
        return "failure";
    // For example, kZ3ResultText(-5) and kZ3ResultText(1) both land here.
    default:
        return "unknown result";
    }
}
