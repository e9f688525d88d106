#pragma once
// The HLS variant of a probed file: bandwidth estimate, resolution, video
// range and CODECS value.
#include "app_state/probe_record.hpp"
#include "hls/playlist.hpp"

namespace corvanta::decoder {

media::VariantAttributes hls_variant_attributes(const MediaProbeResult& probe);

}  // namespace corvanta::decoder
