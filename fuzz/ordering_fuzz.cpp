// The two orders the program sorts and compares outside text by: naturalLess on port names and
// compareVersions on release versions, each on three strings from the input. Checked:
// naturalLess is a strict weak order (irreflexive, asymmetric, transitive, and "neither is
// less" transitive too, as std::stable_sort needs); compareVersions answers -1, 0 or 1, is 0 for
// equal texts, antisymmetric and transitive, and ignores what follows the first "-" and
// missing ".0" components.
#include "app/ports.hpp"
#include "downloads/update.hpp"
#include "fuzz_support.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ordelt {
namespace {

std::string show(const std::string& a, const std::string& b, const std::string& c) {
  return "[" + a + "] [" + b + "] [" + c + "]";
}

void checkNaturalOrder(const std::string& a, const std::string& b, const std::string& c) {
  const auto less = [](const std::string& x, const std::string& y) { return naturalLess(x, y); };
  const auto same = [&](const std::string& x, const std::string& y) {
    return !less(x, y) && !less(y, x);
  };
  require(!less(a, a), "naturalLess is not irreflexive", a);
  require(!(less(a, b) && less(b, a)), "naturalLess is not asymmetric", show(a, b, c));
  require(!(less(a, b) && less(b, c)) || less(a, c), "naturalLess is not transitive",
          show(a, b, c));
  require(!(same(a, b) && same(b, c)) || same(a, c), "naturalLess equivalence is not transitive",
          show(a, b, c));
}

void checkVersions(const std::string& a, const std::string& b, const std::string& c) {
  const int ab = compareVersions(a, b);
  require(ab == -1 || ab == 0 || ab == 1, "compareVersions answers outside -1..1", show(a, b, c));
  require(compareVersions(a, a) == 0, "compareVersions(a, a) is not 0", a);
  require(compareVersions(b, a) == -ab, "compareVersions is not antisymmetric", show(a, b, c));
  const int bc = compareVersions(b, c);
  const int ac = compareVersions(a, c);
  if (ab <= 0 && bc <= 0) {
    require(ac <= 0, "compareVersions is not transitive", show(a, b, c));
    if (ab < 0 || bc < 0) require(ac < 0, "compareVersions is not transitive", show(a, b, c));
  }
  require(compareVersions(a + "-" + c, a) == 0, "a suffix after \"-\" counts", show(a, b, c));
  require(compareVersions(a + ".0", a) == 0, "a trailing .0 counts", a);
}

} // namespace
} // namespace ordelt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ordelt;
  FuzzedDataProvider input(data, size);
  const std::string a = input.ConsumeRandomLengthString(64);
  const std::string b = input.ConsumeRandomLengthString(64);
  const std::string c = input.ConsumeRemainingBytesAsString();
  const std::string* const pieces[] = {&a, &b, &c};
  for (const auto [x, y, z] : {std::array{0, 1, 2}, std::array{0, 2, 1}, std::array{1, 0, 2},
                               std::array{1, 2, 0}, std::array{2, 0, 1}, std::array{2, 1, 0}}) {
    checkNaturalOrder(*pieces[x], *pieces[y], *pieces[z]);
    checkVersions(*pieces[x], *pieces[y], *pieces[z]);
  }
  return 0;
}
