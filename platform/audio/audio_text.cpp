/*
 * Builds the audio layer's error texts, one of which names a sample format.
 */
#include <array>

#include "platform/audio_input.h"

namespace quarvel::platform::audio {

std::string_view sample_format_name(SampleFormat format) {
  static constexpr std::array<std::string_view, 10> names = {"I8",  "I16", "I32", "I64", "U8",
                                                             "U16", "U32", "U64", "F32", "F64"};
  // The enum's value is the index, so it must be below 10 and the table must keep the enum's
  // order: value 1 gives I16.
  return names[static_cast<std::size_t>(format)];
}

std::string backend_specific_error(std::string_view detail) {
  return "A backend-specific error has occurred: " + std::string(detail);
}

std::string unsupported_sample_format(SampleFormat format) {
  return "Unsupported sample format: " + std::string(sample_format_name(format));
}

}  // namespace quarvel::platform::audio
