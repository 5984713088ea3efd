/*
 * Turns text into a self-contained SVG picture: libqrencode builds the grid, and each dark module
 * becomes a unit square in a single path.
 */
#include "sites/qr.h"

#include <qrencode.h>

#include <memory>

namespace ozmd {

std::optional<std::string> qrSVG(std::string_view text) {
  std::string input(text);
  // Version 0 lets the library pick the size. The unique_ptr frees the code on every return.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return std::nullopt;
  const int width = code->width;
  const int quiet = 4;  // the blank border that readers need
  // A 21-module code gives 29 units, drawn 232 pixels wide.
  const int size = width + 2 * quiet;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Bit 0 of each module is dark or light.
      if (code->data[y * width + x] & 1) {
        path += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
      }
    }
  }
  std::string n = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + n + " " + n + "\" width=\"" +
         std::to_string(size * 8) + "\" height=\"" + std::to_string(size * 8) +
         "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
         "<path fill=\"#000\" d=\"" +
         path + "\"/></svg>\n";
}

}  // namespace ozmd
