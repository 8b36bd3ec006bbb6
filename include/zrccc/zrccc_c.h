#ifndef ZRCCC_ZRCCC_C_H
#define ZRCCC_ZRCCC_C_H
/* zrccc from C and from every language that calls C (C#/.NET P/Invoke, Python ctypes, Delphi,
 * LabVIEW, programs built with Microsoft's compiler): the host records and one function per
 * method of the C++ class ZURIvaDozidevidOvero (<zrccc/zrccc.h>), which builds on this header.
 *
 * The header compiles as C99 and later, and as C++98 and later. Every argument and result has a
 * fixed width, so the interface is the same on 32- and 64-bit systems.
 *
 * Results: each function returns what the class's method of the same purpose returns: 0 for
 * success, a queue status (8 invalid, 128 closed, 258 timed out, 0xFFFFFFFF failed), or a
 * composite code that zrccc_get_return_code turns into four texts (see <zrccc/zrccc.h>). A NULL
 * link returns 500,000 ("Comms layer is closed") and touches nothing.
 *
 * Threads: every function may be called on one link from any thread at any time, as the class's
 * methods may; a read or write blocked in a queue returns 500,000 as soon as another thread calls
 * zrccc_close. Only zrccc_link_destroy must come after every other call on that link has
 * returned.
 *
 * Windows: the functions live in zrccc.dll under these names, undecorated. They use the
 * __stdcall convention (ZRCCC_CALL), the default of P/Invoke (CallingConvention.Winapi) and of
 * the Windows API itself; on x86_64 there is one convention and the keyword changes nothing.
 * zrccc.def, installed beside the import library, lists the names for a Microsoft-style import
 * library: lib /def:zrccc.def /machine:x64 (or /machine:x86) /out:zrccc.lib. The 32-bit one
 * lists them as a caller's compiler asks for them (zrccc_open@24).
 * A program that links the library statically defines ZRCCC_STATIC before including this. */

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(ZRCCC_STATIC)
#define ZRCCC_API
#elif defined(ZRCCC_BUILDING_DLL)
#define ZRCCC_API __declspec(dllexport)
#else
#define ZRCCC_API __declspec(dllimport)
#endif
#define ZRCCC_CALL __stdcall
#else
#define ZRCCC_API __attribute__((visibility("default")))
#define ZRCCC_CALL
#endif

#pragma pack(push, 1)

/* A host message. The library delivers the 51-byte short form; zrccc_write also takes the
 * 521-byte long form (zrccc_host_comms_object_long) for up to 510 data bytes. The integers are in
 * the host's own byte order. */
typedef struct zrccc_host_comms_object {
  uint32_t code;      /* 0 for a bus message; a composite code in a watchdog report */
  uint8_t command;    /* first header byte (data[0] on the bus); 5 = Commanded Address */
  uint8_t subcommand; /* second header byte (data[1] on the bus) */
  uint8_t address;    /* destination when sending, source when receiving */
  uint16_t length;    /* meaningful bytes in data */
  uint8_t data[42];
} zrccc_host_comms_object;

typedef struct zrccc_host_comms_object_long {
  uint32_t code;
  uint8_t command;
  uint8_t subcommand;
  uint8_t address;
  uint16_t length;
  uint8_t data[512];
} zrccc_host_comms_object_long;

/* The four texts of a code, filled by zrccc_get_return_code; each text ends with a zero byte. */
typedef struct zrccc_return_code_object {
  uint8_t thread_id;
  char thread_text[256];
  uint8_t exit_kind;
  char exit_text[256];
  uint8_t error_id;
  char error_text[256];
  uint8_t detail_id;
  char detail_text[256];
} zrccc_return_code_object;

#pragma pack(pop)

/* The layouts as they cross the library's boundary, byte for byte. C99 has no static_assert: an
 * array of negative size stops the build instead. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define ZRCCC_LAYOUT_CHECK(name, condition) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZRCCC_LAYOUT_CHECK(name, condition) _Static_assert(condition, #name)
#else
#define ZRCCC_LAYOUT_CHECK(name, condition) \
  typedef char zrccc_layout_check_##name[(condition) ? 1 : -1]
#endif
ZRCCC_LAYOUT_CHECK(host_message_is_51_bytes, sizeof(zrccc_host_comms_object) == 51);
ZRCCC_LAYOUT_CHECK(host_message_header_at_0_4_5_6_7_data_at_9,
                   offsetof(zrccc_host_comms_object, command) == 4 &&
                       offsetof(zrccc_host_comms_object, subcommand) == 5 &&
                       offsetof(zrccc_host_comms_object, address) == 6 &&
                       offsetof(zrccc_host_comms_object, length) == 7 &&
                       offsetof(zrccc_host_comms_object, data) == 9);
ZRCCC_LAYOUT_CHECK(long_host_message_is_521_bytes, sizeof(zrccc_host_comms_object_long) == 521);
ZRCCC_LAYOUT_CHECK(long_host_message_data_at_9, offsetof(zrccc_host_comms_object_long, data) == 9);
ZRCCC_LAYOUT_CHECK(return_code_record_is_1028_bytes, sizeof(zrccc_return_code_object) == 1028);
ZRCCC_LAYOUT_CHECK(return_code_record_fields_at_0_1_257_258_514_515_771_772,
                   offsetof(zrccc_return_code_object, thread_text) == 1 &&
                       offsetof(zrccc_return_code_object, exit_kind) == 257 &&
                       offsetof(zrccc_return_code_object, exit_text) == 258 &&
                       offsetof(zrccc_return_code_object, error_id) == 514 &&
                       offsetof(zrccc_return_code_object, error_text) == 515 &&
                       offsetof(zrccc_return_code_object, detail_id) == 771 &&
                       offsetof(zrccc_return_code_object, detail_text) == 772);
#undef ZRCCC_LAYOUT_CHECK

#ifdef __cplusplus
extern "C" {
#endif

/* One link to one converter; opaque. */
typedef struct zrccc_link zrccc_link;

/* Makes a closed link on the converter at `device` (copied): a path such as /dev/ttyUSB0 on
 * Linux, a port name such as COM5 on Windows. A NULL device: the one the environment variable
 * ZRCCC_COM1 names now, else the system's default (/dev/ttyS0, COM1). Nothing is opened until
 * zrccc_open, which reports a device that does not exist. NULL only when out of memory. */
ZRCCC_API zrccc_link* ZRCCC_CALL zrccc_link_create(const char* device);
/* Closes the link if it is open and frees it. NULL is fine. */
ZRCCC_API void ZRCCC_CALL zrccc_link_destroy(zrccc_link* link);

/* Opens the converter at `baud_rate` and starts the library's threads; `own_address` and
 * `rx_filter` receive 0 and 0xFF. 0, 400,000 when already open, or the composite code of the
 * step that failed (200,002: the device does not exist); a failed open holds nothing. */
ZRCCC_API uint32_t ZRCCC_CALL zrccc_open(zrccc_link* link, uint32_t baud_rate,
                                         uint8_t tx_queue_count, uint8_t rx_queue_count,
                                         uint8_t* own_address, uint8_t* rx_filter);
/* Stops every thread and frees what the open link held. 0, or 500,000 when not open. */
ZRCCC_API uint32_t ZRCCC_CALL zrccc_close(zrccc_link* link);
/* Frames addressed to other nodes pass when their destination shares a set bit with `filter`. */
ZRCCC_API uint32_t ZRCCC_CALL zrccc_set_rx_filter(zrccc_link* link, uint8_t filter);
ZRCCC_API uint32_t ZRCCC_CALL zrccc_get_rx_filter(zrccc_link* link, uint8_t* filter);
/* Queues `message`, a zrccc_host_comms_object (message_size 51, length up to 42) or a
 * zrccc_host_comms_object_long (521, up to 510); otherwise 8 and nothing is queued. Blocks up to
 * `timeout_ms` while the queue is full (258). Once a thread that would carry it has ended,
 * returns that thread's exit code: close and open again to send. */
ZRCCC_API uint32_t ZRCCC_CALL zrccc_write(zrccc_link* link, const void* message,
                                          uint32_t message_size, uint32_t timeout_ms);
/* Takes the next received message or watchdog report (a report has a non-zero code) into
 * `message`; 258 when nothing arrived within `timeout_ms`. Once the watchdog has ended, returns
 * its exit code. */
ZRCCC_API uint32_t ZRCCC_CALL zrccc_read(zrccc_link* link, zrccc_host_comms_object* message,
                                         uint32_t timeout_ms);
/* Discards what the queues named by `flags` hold: 0x01 status, 0x02 host transmit, 0x04 host
 * receive, 0x08 CAN receive, 0x10 serial transmit, 0x40 transport control. */
ZRCCC_API uint32_t ZRCCC_CALL zrccc_flush(zrccc_link* link, uint8_t flags);
/* Flushes every queue that can be flushed. */
ZRCCC_API uint32_t ZRCCC_CALL zrccc_clean(zrccc_link* link);
/* Fills `out` (when not NULL) with the texts of `code`: `is_api` non-zero for a code a function
 * returned, zero for a watchdog report's. Needs no link; always returns 0. */
ZRCCC_API uint32_t ZRCCC_CALL zrccc_get_return_code(int32_t is_api, uint32_t code,
                                                    zrccc_return_code_object* out);

#ifdef __cplusplus
}
#endif

#endif /* ZRCCC_ZRCCC_C_H */
