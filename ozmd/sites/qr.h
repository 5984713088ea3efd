#pragma once
// QR codes as SVG pictures, for the share_qr address of an app.

#include <optional>
#include <string>
#include <string_view>

namespace ozmd {

// An SVG image of a QR code that holds text; nullopt when the text does not fit.
std::optional<std::string> qrSVG(std::string_view text);

}  // namespace ozmd
