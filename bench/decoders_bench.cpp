// Throughput of utf8StreamDecoder and utf8LineDecoder on device-like input, fed in 4 KiB chunks
// as the port readers do. Writes the inputs into a directory so that bench/decoders.sh can run
// iconv on the same bytes.
//
// Usage: decoders_bench <directory> [MiB]
// Output: one line per measurement: "<decoder> <input> <bytes> <seconds>".

#include "core/utf8_decoder.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Both decoders get their input in pieces of this size, cut without regard to content, so a line
// or a two-byte Cyrillic letter can be split between two Decode calls.
constexpr std::size_t kChunkBytes = 4096;

std::string repeatLines(const std::vector<std::string>& lines, std::size_t size) {
  std::string out;
  out.reserve(size + 256);
  // The running number gives the lines different text and, as it gains digits, different lengths,
  // so line ends keep shifting against the chunk borders.
  unsigned counter = 0;
  while (out.size() < size) {
    for (const std::string& line : lines) {
      out += "I (" + std::to_string(counter++) + ") " + line + "\r\n";
    }
  }
  // The loop checks the size only after a full round of lines and so overshoots; this cut gives
  // exactly size bytes, even if it falls inside a line or a letter.
  out.resize(size);
  return out;
}

std::string asciiLog(std::size_t size) {
  return repeatLines({"wifi: station connected, rssi -61, channel 6",
                      "[CAN] send_frame 0x123 ok, queue 3/32",
                      "[Sensor] temperature 36.6 C, humidity 41 %",
                      "heap: free 182344 bytes, largest block 110592"},
                     size);
}

std::string cyrillicLog(std::size_t size) {
  return repeatLines({"[CAN] отправка кадра завершена ошибкой: превышено время ожидания",
                      "[Датчик] температура платы тридцать шесть и шесть градусов",
                      "[Сеть] подключение к точке доступа установлено, уровень сигнала хороший",
                      "[Приложение] готово к работе, свободная память в норме"},
                     size);
}

std::string randomBytes(std::size_t size) {
  // The fixed seed yields the same bytes on every run, which keeps results comparable.
  std::mt19937_64 rng(42);
  std::string out(size, '\0');
  // Only whole words are filled: with size 20, bytes 0 to 15 are random and the last 4 stay zero.
  // Sizes from main are whole MiB, so there no tail remains.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = rng();
    // Shifting takes the lowest byte first, so the data does not depend on the machine's byte
    // order.
    for (int b = 0; b < 8; ++b)
      out[i + b] = static_cast<char>(word >> (8 * b));
  }
  return out;
}

template <class Fn> double timeSeconds(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

volatile std::size_t sink; // keeps the results observable so the work is not optimised away

double streamDecode(const std::string& data) {
  return timeSeconds([&] {
    // A fresh decoder for each measurement carries no state over from the previous round; its
    // construction is timed too.
    ordelt::utf8StreamDecoder decoder;
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < data.size(); pos += kChunkBytes) {
      total += decoder.Decode(std::string_view(data).substr(pos, kChunkBytes)).size();
    }
    total += decoder.Flush().size();
    sink = total;
  });
}

double lineDecode(const std::string& data) {
  return timeSeconds([&] {
    ordelt::utf8LineDecoder decoder;
    std::size_t total = 0;
    // The extra byte stands for the line end, so empty lines count as well.
    const auto onLine = [&](const std::string& line) { total += line.size() + 1; };
    for (std::size_t pos = 0; pos < data.size(); pos += kChunkBytes) {
      decoder.Decode(std::string_view(data).substr(pos, kChunkBytes), onLine);
    }
    decoder.Flush(onLine);
    sink = total;
  });
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <directory> [MiB]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  // Shifting by 20 turns MiB into bytes: 64 becomes 67108864.
  const std::size_t size = mib << 20;

  const std::pair<const char*, std::string> inputs[] = {
      {"ascii", asciiLog(size)},
      {"cyrillic", cyrillicLog(size)},
      {"random", randomBytes(size)},
  };
  for (const auto& [name, data] : inputs) {
    // The temporary stream closes at the end of this statement, before any timing starts. The
    // directory must already exist, as ofstream does not create it.
    std::ofstream(dir + "/" + name + ".bin", std::ios::binary) << data;
    // Best of three: the machine is shared.
    double stream = 1e9;
    double lines = 1e9;
    for (int round = 0; round < 3; ++round) {
      stream = std::min(stream, streamDecode(data));
      lines = std::min(lines, lineDecode(data));
    }
    std::printf("utf8StreamDecoder %s %zu %.6f\n", name, data.size(), stream);
    std::printf("utf8LineDecoder %s %zu %.6f\n", name, data.size(), lines);
  }
  return 0;
}
