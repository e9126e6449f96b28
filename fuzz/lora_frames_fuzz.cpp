// Fuzz target: what a LoRa node device sends on its serial line. Byte 0 sets the chunk size the
// stream is fed in; the rest is the stream, read the way the detect window, the read-back window
// and the transmit loop read it.
// Properties: no frame keeps more than 508 payload bytes; a device that passes the detect gate
// was detected with firmware 1.52 or later; a read-back that passes agrees with the request on
// every value it reported; every reaction and error line is well formed.
#include "fuzz/fuzz_check.hpp"
#include "mesh-core/framing.hpp"
#include "mesh-core/lora_node.hpp"

#include <algorithm>
#include <vector>

using morva::fuzz::check;
using namespace morva::mesh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::max<std::size_t>(1, data[0]);
  const morva::ByteView stream(data + 1, size - 1);
  KissDecoder decoder = KissDecoder::with_capacity(lora_node::KISS_DECODER_CAPACITY);
  LoraNodeDeviceInfo info;
  RadioReadback readback;
  const RadioConfig radio{868100000, 125000, 17, 8, 5, {}, {}};
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    for (const KissFrame& frame : decoder.feed(stream.subspan(at, std::min(chunk, stream.size() - at)))) {
      check(frame.data.size() <= lora_node::KISS_DECODER_CAPACITY, "device frame past the capacity");
      note_detect_reply(info, frame.command, frame.data);
      note_readback_reply(readback, frame.command, frame.data);
      const DeviceFrameKind kind = classify_device_frame(frame.command, frame.data);
      check((kind == DeviceFrameKind::Data) == (frame.command == lora_node::CMD_DATA), "data frame misread");
      if (kind == DeviceFrameKind::Error) {
        const DeviceErrorReport report = device_error_report("r", frame.data[0]);
        check(report.text.starts_with("r: "), "error line without the interface name");
        check(!report.ends_session || report.error_level, "a session-ending error below error level");
      }
      if (kind == DeviceFrameKind::CsmaStats) check(frame.data.size() >= 3, "short CSMA report taken");
      const auto phy = decode_phy_params(frame.data);
      check(phy.has_value() == (frame.data.size() >= 12), "PHY report length rule");
    }
  }
  if (check_detected(info)) {
    check(info.detected && info.firmware.has_value(), "undetected device passed");
    check(*info.firmware >= lora_node::MIN_FIRMWARE_VERSION, "old firmware passed");
  }
  if (auto verdict = check_readback(radio, readback); verdict) {
    if (readback.frequency) {
      const long long d = static_cast<long long>(*readback.frequency) - radio.frequency;
      check(d >= -100 && d <= 100, "frequency outside the tolerance passed");
    }
    check(!readback.bandwidth || *readback.bandwidth == radio.bandwidth, "bandwidth mismatch passed");
    check(!readback.radio_state || *readback.radio_state != 0, "radio off passed");
  } else {
    check(verdict.error().message().starts_with("radio config mismatch: "), "mismatch text");
  }
  return 0;
}
