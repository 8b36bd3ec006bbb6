#pragma once
/// The watchdog's reports: host messages whose `code` is not 0, built from an ended thread's
/// exit code or from a status record. Pure functions; any thread may call them.
///
/// A status record R becomes a report by the thread, error and detail of R's code and by
/// R's `tag` and `pf`:
///
///   error  thread  detail / tag / pf       command, sub   address  length, data
///   2      3       any                     0, 0           ps       R.length, R.data[0..]
///   11     1       any                     d0, d1         ps       R.length-2, R.data[2..]
///   11     2       any                     d0, d1         sa       R.length-2, R.data[2..]
///   11     4       tag 4                   d0, d1         sa       R.length-2, R.data[2..]
///   11     5       tag 128                 0, 0           ps       R.length, R.data[0..]
///   11     5       other tag, pf 0xEC      0, 1           ps       R.length, R.data[0..]
///   11     5       other tag, other pf     0, 2           ps       R.length, R.data[0..]
///   11     6       tag 4                   d0, d1         sa       R.length-2, R.data[2..]
///   11     6       tag 128                 0, 0           sa       R.length, R.data[0..]
///   11     6       other tag               0, 1           ps       R.length, R.data[0..]
///   12     any     detail 2 (time-out)     d0, d1         ps       0
///   12     any     other detail            d0, d1         ps       R.length-2, R.data[2..]
///   13     any     any                     0, 0           sa       R.length, R.data[0..]
///   anything else                          0, 0           0        0
///
/// d0, d1 are R.data[0] and R.data[1]. A record with fewer data bytes than a row takes from
/// it reports the bytes it has: a missing d0 or d1 reads as 0 and R.length − 2 below 0 gives
/// length 0. No report carries more than the record's own data bytes, nor more than 42.

#include <cstdint>
#include <span>

#include "contracts/records.h"

namespace zrccc {

/// Subcommand of the watchdog's own final report.
inline constexpr std::uint8_t kFinalReportSubcommand = 0xFF;

/// Where a report's header and data come from; one row of the table above.
struct ReportShape {
  enum class Header : std::uint8_t { kZero, kFromData, kFixed };
  enum class Address : std::uint8_t { kZero, kPs, kSa };
  enum class Body : std::uint8_t { kNone, kAfterHeader, kWhole };
  Header header;
  std::uint8_t subcommand;  // with kFixed; the command is then 0
  Address address;
  Body body;
  friend bool operator==(const ReportShape&, const ReportShape&) = default;
};

/// The row of the table that applies to a status record.
ReportShape ReportShapeFor(std::uint32_t code, std::uint32_t tag, std::uint8_t pf);

/// Builds the report for a status record, given as the bytes a queue read delivered.
void ReportFromStatus(std::span<const std::uint8_t> record, HostMessage& report);

/// The report of a worker that has ended: its exit code, zero header, no data.
void ExitReport(std::uint32_t exit_code, HostMessage& report);

/// The watchdog's last report: its own exit code, command 0, subcommand 0xFF, address 0.
void FinalReport(std::uint32_t exit_code, HostMessage& report);

}  // namespace zrccc
