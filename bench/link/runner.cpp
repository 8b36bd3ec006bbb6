/*
 * Collects per-round values for each metric and per-figure integrity sums, drives the figures
 * through the rounds, and renders the results as a text table, an integrity table and a JSON file.
 * RunRounds calls each wanted figure's run once per side per round, and those runs fill Results
 * through Add and AddIntegrity. Results keeps metrics in adding order and sorts a fresh copy on
 * each metrics() call, which PrintTable and WriteJson both read. The printers only read Results,
 * so they belong after RunRounds.
 */
#include "bench/link/runner.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace zrccc::bench {

// Any value other than kLibrary is named "plain".
const char* SideName(Side s) {
  return s == Side::kLibrary ? "library" : "plain";
}

// An empty list selects every figure; otherwise the name must match an entry exactly.
bool Options::Wants(const std::string& figure) const {
  return only.empty() || std::find(only.begin(), only.end(), figure) != only.end();
}

// Does nothing under quiet; otherwise prints and flushes so each line appears before the next run
// starts.
void Progress(const Options& o, const char* format, ...) {
  if (o.quiet) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

void Results::Add(const std::string& key, const std::string& label, const std::string& unit,
                  Side side, double value) {
  // The first value for a key creates its metric; later values reuse it, so each side's vector
  // holds one value per run in run order.
  Metric* m = nullptr;
  for (Metric& existing : metrics_) {
    if (existing.key == key) m = &existing;
  }
  if (m == nullptr) m = &metrics_.emplace_back(Metric{key, label, unit, {}, {}});
  (side == Side::kLibrary ? m->library : m->plain).push_back(value);
}

void Results::AddIntegrity(const std::string& figure, Side side, const Integrity& i) {
  // operator[] creates a zeroed library/plain pair on first use, and += then sums counts across
  // rounds.
  auto& entry = integrity_[figure];
  (side == Side::kLibrary ? entry.first : entry.second) += i;
  // The map orders figures by name, so figures_ separately keeps the order in which they were
  // first added.
  if (std::find(figures_.begin(), figures_.end(), figure) == figures_.end())
    figures_.push_back(figure);
}

std::vector<Metric> Results::metrics() const {
  std::vector<Metric> sorted = metrics_;
  // Compares only the first character of each label, so labels "1 …" come before "2 …";
  // stable_sort keeps adding order among equal ones.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Metric& a, const Metric& b) { return a.label[0] < b.label[0]; });
  return sorted;
}

void RunRounds(std::span<const Figure> figures, const Options& o, Results& results) {
  // Rounds count from 1. A figure whose rounds callback returns 2 runs in rounds 1 and 2 only.
  for (int round = 1; round <= o.rounds; ++round) {
    Progress(o, "round %d of %d\n", round, o.rounds);
    // Library first in odd rounds, plain first in even ones.
    const Side first = round % 2 == 1 ? Side::kLibrary : Side::kPlain;
    const Side second = first == Side::kLibrary ? Side::kPlain : Side::kLibrary;
    for (const Figure& figure : figures) {
      if (!o.Wants(figure.name)) continue;
      if (figure.rounds != nullptr && round > figure.rounds(o)) continue;
      // Both sides get the same round number, so their values line up by index for Ratios.
      figure.run(first, round, o, results);
      figure.run(second, round, o, results);
    }
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  // Linear interpolation between neighbours. For {10, 20, 30, 40} and p = 50: at = 0.5 × 3 = 1.5,
  // lo = 1, hi = 2, result 20 + 10 × 0.5 = 25.
  const double at = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(at));
  const auto hi = static_cast<std::size_t>(std::ceil(at));
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

std::string Number(double v) {
  if (std::isnan(v)) return "-";
  if (std::isinf(v)) return "inf";
  char text[32];
  const double a = std::fabs(v);
  if (a >= 1e6) {
    std::snprintf(text, sizeof text, "%.3gM", v / 1e6);
  } else if (a >= 1e4) {
    std::snprintf(text, sizeof text, "%.3gk", v / 1e3);
  } else if (a >= 100 || v == 0) {
    std::snprintf(text, sizeof text, "%.0f", v);
  } else {
    std::snprintf(text, sizeof text, "%.3g", v);
  }
  return text;
}

namespace {

// NaN values are dropped first. For {3, NaN, 1, 2} the cell is "2 (1-3)"; one good value prints
// alone, none prints "-".
std::string Cell(const std::vector<double>& v) {
  std::vector<double> good;
  for (double x : v) {
    if (!std::isnan(x)) good.push_back(x);
  }
  if (good.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(good.begin(), good.end());
  if (good.size() == 1) return Number(good[0]);
  return Number(Percentile(good, 50)) + " (" + Number(*lo) + "-" + Number(*hi) + ")";
}

// Pairs the i-th library value with the i-th plain value and stops at the shorter side. A zero or
// NaN plain value gives NaN, which Cell then skips.
std::vector<double> Ratios(const Metric& m) {
  std::vector<double> r;
  for (std::size_t i = 0; i < std::min(m.library.size(), m.plain.size()); ++i) {
    const double p = m.plain[i];
    r.push_back(p == 0 || std::isnan(p) ? std::nan("") : m.library[i] / p);
  }
  return r;
}

}  // namespace

void PrintTable(const Results& results, std::FILE* out) {
  // The starting widths equal the header lengths ("figure", "unit", "library", "plain"), so a
  // header never overflows its column.
  std::size_t label_w = 6, unit_w = 4, lib_w = 7, plain_w = 5;
  for (const Metric& m : results.metrics()) {
    label_w = std::max(label_w, m.label.size());
    unit_w = std::max(unit_w, m.unit.size());
    lib_w = std::max(lib_w, Cell(m.library).size());
    plain_w = std::max(plain_w, Cell(m.plain).size());
  }
  const int lw = static_cast<int>(label_w), uw = static_cast<int>(unit_w),
            bw = static_cast<int>(lib_w), pw = static_cast<int>(plain_w);
  std::fprintf(out, "%-*s  %-*s  %-*s  %-*s  %s\n", lw, "figure", uw, "unit", bw, "library", pw,
               "plain", "library/plain");
  // A second pass prints with the widths found above. The ratio column is last and unpadded.
  for (const Metric& m : results.metrics()) {
    std::fprintf(out, "%-*s  %-*s  %-*s  %-*s  %s\n", lw, m.label.c_str(), uw, m.unit.c_str(), bw,
                 Cell(m.library).c_str(), pw, Cell(m.plain).c_str(), Cell(Ratios(m)).c_str());
  }
}

void PrintIntegrity(const Results& results, std::FILE* out) {
  std::fprintf(out,
               "\nintegrity, all rounds (every frame checked by its sequence number and bytes):\n"
               "%-13s %-8s %9s %6s %8s %10s %8s %9s %8s %7s\n",
               "figure", "side", "checked", "lost", "doubled", "reordered", "damaged", "cut-off",
               "reports", "errors");
  // Prints one line for each side of each figure, in the order the figures were first added.
  for (const std::string& f : results.figures()) {
    const auto& [lib, plain] = results.integrity(f);
    for (Side side : {Side::kLibrary, Side::kPlain}) {
      const Integrity& i = side == Side::kLibrary ? lib : plain;
      auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
      std::fprintf(out, "%-13s %-8s %9llu %6llu %8llu %10llu %8llu %9llu %8llu %7llu%s\n",
                   f.c_str(), SideName(side), n(i.checked), n(i.lost), n(i.doubled), n(i.reordered),
                   n(i.damaged), n(i.cut), n(i.reports), n(i.errors),
                   i.clean() ? "" : "   <-- NOT CLEAN");
    }
  }
  std::fprintf(out,
               "lost: never arrived, though a later frame did (or the run waited for every "
               "frame).\n"
               "cut-off: sent but still on its way (pseudo-terminal, simulator or library) when a "
               "time cap or the\n"
               "  paced run's drain ended the run; not counted as lost.\n"
               "reports: watchdog reports from the library; errors: a call failed or the wait for "
               "one frame ran out.\n");
}

namespace {

// NaN and infinity become null because JSON has no literal for them; %.9g keeps nine significant
// digits.
std::string JsonNumbers(const std::vector<double>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    char text[40];
    if (std::isnan(v[i]) || std::isinf(v[i])) {
      std::snprintf(text, sizeof text, "null");
    } else {
      std::snprintf(text, sizeof text, "%.9g", v[i]);
    }
    s += (i > 0 ? ", " : "") + std::string(text);
  }
  return s + "]";
}

}  // namespace

bool WriteJson(const Results& results, const Options& o, const std::string& library,
               const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(
      f, "{\n  \"rounds\": %d,\n  \"frames\": %u,\n  \"library\": \"%s\",\n  \"metrics\": [\n",
      o.rounds, o.frames, library.c_str());
  const std::vector<Metric> ms = results.metrics();
  // A comma follows every element except the last, keeping the array valid JSON.
  for (std::size_t i = 0; i < ms.size(); ++i) {
    std::fprintf(f,
                 "    {\"key\": \"%s\", \"label\": \"%s\", \"unit\": \"%s\", \"library\": %s, "
                 "\"plain\": %s}%s\n",
                 ms[i].key.c_str(), ms[i].label.c_str(), ms[i].unit.c_str(),
                 JsonNumbers(ms[i].library).c_str(), JsonNumbers(ms[i].plain).c_str(),
                 i + 1 < ms.size() ? "," : "");
  }
  std::fprintf(f, "  ],\n  \"integrity\": {\n");
  const auto& fs = results.figures();
  for (std::size_t k = 0; k < fs.size(); ++k) {
    const auto& [lib, plain] = results.integrity(fs[k]);
    auto one = [](const Integrity& i) {
      char text[320];
      std::snprintf(
          text, sizeof text,
          "{\"checked\": %llu, \"lost\": %llu, \"doubled\": %llu, \"reordered\": %llu, "
          "\"damaged\": %llu, \"cut\": %llu, \"reports\": %llu, \"errors\": %llu}",
          static_cast<unsigned long long>(i.checked), static_cast<unsigned long long>(i.lost),
          static_cast<unsigned long long>(i.doubled), static_cast<unsigned long long>(i.reordered),
          static_cast<unsigned long long>(i.damaged), static_cast<unsigned long long>(i.cut),
          static_cast<unsigned long long>(i.reports), static_cast<unsigned long long>(i.errors));
      return std::string(text);
    };
    std::fprintf(f, "    \"%s\": {\"library\": %s, \"plain\": %s}%s\n", fs[k].c_str(),
                 one(lib).c_str(), one(plain).c_str(), k + 1 < fs.size() ? "," : "");
  }
  std::fprintf(f, "  }\n}\n");
  // fclose flushes the buffered output, so a failed final write also returns false.
  return std::fclose(f) == 0;
}

}  // namespace zrccc::bench
