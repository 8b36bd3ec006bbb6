// Which names stand for a numbered COM port.

#include "platform/port_name.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zrccc {
namespace {

TEST(PortName, ComPortNumberTakesOnlyWellFormedNames) {
  struct Case {
    std::string_view name;
    unsigned number;
  };
  // 0 marks a rejected name, shared by "COM0"; one trailing colon is taken, two are not, and case
  // and leading spaces count.
  const Case cases[] = {
      {"COM1", 1},   {"COM1:", 1},    {"COM255", 255}, {"COM0255:", 255}, {"COM9:", 9}, {"COM0", 0},
      {"COM256", 0}, {"COM", 0},      {"COM:", 0},     {"COM1::", 0},     {"COM1x", 0}, {"com1", 0},
      {" COM1", 0},  {"COM00001", 0}, {"COM-1", 0},    {"/dev/tty", 0},   {"", 0},
  };
  for (const Case& c : cases) {
    // Quoting the name keeps a failing empty or space-led name visible.
    EXPECT_EQ(ComPortNumber(c.name), c.number) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace zrccc
