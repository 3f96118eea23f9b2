// Serial port adapter: the one link to the coordinator coprocessor.
//
// Opens the device node raw at 115200 baud 8N1, reads whatever is waiting without
// ever blocking, writes whole frames, and reopens the port when it is found closed.
// It knows nothing of frames; the message driver is its only user.
//
// The bytes go through a small link table (open, read, write, close, and a descriptor
// to wait on): the tty in production; the simulator library plugs an in-process link
// in its place, so tests run the whole coprocessor exchange without a pseudo-terminal.
//
// Descriptor safety: reads and writes use the open handle under a shared lock, opening
// and closing take it exclusively, so no read or write ever reaches a descriptor that
// was closed (and perhaps reused by another open). The link is non-blocking, so no
// lock is held across a wait. The reader's idle wait polls a duplicate of the
// descriptor (kZZcbA_Uart_PollFd), which a concurrent close cannot turn into another
// file; the change hook tells it to fetch a new one.
//
// Reopening by itself (a read or a write that finds the port closed) is paced: at most
// one attempt per kZcbReopenPaceMs, counted from any attempt, so a missing device does
// not turn every retry into an open and a log line. kZZcbA_Uart_Reopen always tries.
// Why the tty cannot be opened is logged once ("cannot open serial port PATH: REASON;
// retrying every second"), then at most once a minute while it lasts (a new reason at
// once), and one line says when it opens at last.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>

#include "runtime/OwnedFd.hpp"

constexpr size_t   kZcbDevicePathSize = 32;
constexpr uint64_t kZcbReopenPaceMs   = 1000;

// The byte link under the adapter. Every function gets the handle `open` returned.
struct ZcbLinkOps
{
    const char *name;
    // Opens and configures the port: a handle >= 0, or -101 (failures logged inside).
    int (*open)(const char *path);
    // Bytes read (> 0); 0 when nothing waits (never blocks); < 0 on failure or hang-up.
    int32_t (*read)(int handle, uint8_t *buffer, size_t capacity);
    // Bytes written (a short count is possible), or < 0.
    int32_t (*write)(int handle, const uint8_t *bytes, size_t length);
    void (*close)(int handle);
    // A descriptor that turns readable when bytes wait (or the line hangs up).
    int (*poll_fd)(int handle);
};

// The production link: a tty device node.
const ZcbLinkOps *kZZcbA_TtyLink();
// Replaces the link (nullptr: the tty). An open port is closed first.
void kZZcbA_SetLink(const ZcbLinkOps *link);

// With open_now: kZZcbA_Uart_Reopen(path). Otherwise stores the path (when given) and
// returns 0; the first read or write opens the port.
int32_t kZZcbA_Uart_Init(const char *path, bool open_now);
// Closes any open port and opens the stored (or given, cut to 31 characters) path,
// "/dev/ttyS0" when the stored path is empty; raw 115200 8N1. 0 or -101 (nothing left
// open).
int32_t kZZcbA_Uart_Reopen(const char *path);
// Bytes read (> 0); 0 when nothing waits (never blocks); -1 when closed and not
// reopened (a reopen is tried at most once per kZcbReopenPaceMs), or when the read
// fails or finds the line hung up; the caller reopens on a negative result.
int32_t kZZcbA_Uart_Read(uint8_t *buffer, size_t capacity);
// 0 when every byte went out in one write; -999 otherwise (0 for an empty write on a
// port that cannot be opened).
int32_t kZZcbA_Uart_Write(const uint8_t *bytes, size_t length);
// Closes the port if open; 0.
int32_t kZZcbA_Uart_Close();

// True when a read would return bytes (or report a hang-up) now.
bool kZZcbA_Uart_Readable();
// A duplicate of the descriptor to wait on for readability, or an empty owner when the
// port is closed. Closing the port does not affect it.
OwnedFd kZZcbA_Uart_PollFd();
// True while the port is open.
bool kZZcbA_Uart_IsOpen();
// Called (without any adapter lock held) after every open, failed open and close, so a
// reader blocked on an old descriptor re-fetches it.
void kZZcbA_SetChangeHook(void (*hook)());
// Bytes per second the open port's line carries: kBaud/10 for a serial device, 0 for a
// pseudo-terminal, an in-process link or a closed port (nothing to pace for).
uint32_t kZZcbA_Uart_LineRate();
// The stored device path.
std::string kZZcbA_Uart_Path();
// Closes the port, forgets the path and the pacing, puts the tty link back and clears
// the change hook (tests start clean).
void kZZcbA_Uart_Reset();
