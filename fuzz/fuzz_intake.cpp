// libFuzzer target: one received text into the envelope intake (a queued thing
// message or a clean refusal; see IntakeChecks.hpp).
#include <cstdio>
#include <cstdlib>

#include "IntakeChecks.hpp"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    intakefuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string failure = intakefuzz::CheckIntake(data, size);
    if (!failure.empty())
    {
        fprintf(stderr, "intake property broken: %s\n", failure.c_str());
        abort();
    }
    return 0;
}
