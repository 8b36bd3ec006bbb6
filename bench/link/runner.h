#pragma once
/// The link benchmark's rounds and what they collect. Every figure runs once per side per
/// round: the library (the exported class) and the plain loop doing the same work, the
/// library first in odd rounds and the plain side first in even ones, so that neither always
/// meets the machine warmer. Each run adds one value per metric for its side; the table shows
/// each metric's median (min-max) over the rounds and the library/plain ratio of each round,
/// and the integrity of every figure summed over its rounds.
///
/// Everything here runs on the benchmark's main thread.

#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/seq_check.h"

namespace zrccc::bench {

enum class Side : std::uint8_t { kLibrary, kPlain };
const char* SideName(Side s);

struct Options {
  int rounds = 5;
  std::vector<std::string> only;  // empty: every figure
  std::uint32_t frames = 100'000;
  double cap_s = 2.5;  // time cap of one receive or send run
  std::uint32_t latency_samples = 2000;
  double latency_cap_s = 1.5;  // per direction
  std::uint32_t tp_messages = 200;
  double tp_cap_s = 1.5;
  double idle_s = 2.0;
  double paced_s = 5.0;
  int paced_rounds = 2;
  std::vector<std::uint32_t> paced_bauds = {115200, 921600};
  std::string json_path;
  bool quiet = false;

  bool Wants(const std::string& figure) const;
};

/// A progress line on standard error, unless --quiet.
void Progress(const Options& o, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// One metric: one value per round and side.
struct Metric {
  std::string key;    // the JSON key
  std::string label;  // starts with the figure's number, which orders the table
  std::string unit;
  std::vector<double> library, plain;
};

class Results {
 public:
  void Add(const std::string& key, const std::string& label, const std::string& unit, Side side,
           double value);
  void AddIntegrity(const std::string& figure, Side side, const Integrity& i);
  /// In figure order (each label starts with its figure's number), then in order of adding.
  std::vector<Metric> metrics() const;
  /// Figures with an integrity entry, in order of adding.
  const std::vector<std::string>& figures() const { return figures_; }
  /// Library, plain; only for a name figures() holds.
  const std::pair<Integrity, Integrity>& integrity(const std::string& f) const {
    return integrity_.at(f);
  }

 private:
  std::vector<Metric> metrics_;
  std::map<std::string, std::pair<Integrity, Integrity>> integrity_;
  std::vector<std::string> figures_;
};

/// One figure: its name as --only takes it, and one run of one side, which adds its values to
/// the results and prints its progress line.
struct Figure {
  const char* name;
  void (*run)(Side side, int round, const Options& o, Results& out);
  /// The rounds it runs, when fewer than --rounds (nullptr: every round).
  int (*rounds)(const Options& o) = nullptr;
};

/// Runs the figures `o` asks for, round after round, each side once per round.
void RunRounds(std::span<const Figure> figures, const Options& o, Results& results);

/// The p-th percentile (0 to 100) of `v`, interpolated; NaN when `v` is empty.
double Percentile(std::vector<double> v, double p);
/// A value as the table shows it: 3 significant digits, k and M for large ones, "-" for NaN.
std::string Number(double v);

/// The table: a line per metric, median (min-max) of each side and of the ratios.
void PrintTable(const Results& results, std::FILE* out);
/// The integrity of every figure and side, summed over the rounds, with what each count means.
void PrintIntegrity(const Results& results, std::FILE* out);
/// Every value of every round, and the integrity counts, as JSON; `library` names the shared
/// library the process loaded. False when the file could not be written.
bool WriteJson(const Results& results, const Options& o, const std::string& library,
               const std::string& path);

}  // namespace zrccc::bench
