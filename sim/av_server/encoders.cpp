/*
 * Drives libx264 and libavcodec to turn raw pictures and mono samples into frames for the
 * recorder. In both classes open() discards an earlier session first, and close() copes with a
 * half-built one. For video the caller draws into picture() and then calls encode(), whose NAL
 * units gain their start codes in append_nal(). For audio, encode() copies the caller's samples in
 * and drains the packets that are ready at that point.
 */
#include "sim/av_server/encoders.h"

#include <cstring>

extern "C" {
#include <x264.h>
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace avsim {
namespace {
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

// x264 is run with length-prefixed NAL units: each payload starts with its
// 4-byte size, which is replaced by a start code here. Only parameter sets
// and slices are kept (x264 also writes an SEI with its version).
void append_nal(std::vector<std::uint8_t>* out, const x264_nal_t& nal) {
  // Four bytes or fewer hold nothing beyond the length prefix.
  if (nal.i_payload <= 4) return;
  const int type = nal.i_type;
  if (type != NAL_SPS && type != NAL_PPS && type != NAL_SLICE && type != NAL_SLICE_IDR) return;
  out->insert(out->end(), kStartCode, kStartCode + 4);
  out->insert(out->end(), nal.p_payload + 4, nal.p_payload + nal.i_payload);
}
}  // namespace

VideoEncoder::~VideoEncoder() { close(); }

bool VideoEncoder::open(const VideoConfig& cfg, std::string* error) {
  close();
  cfg_ = cfg;
  x264_param_t p;
  if (x264_param_default_preset(&p, cfg.preset.c_str(), "zerolatency") < 0) {
    if (error) *error = "unknown x264 preset " + cfg.preset;
    return false;
  }
  p.i_log_level = X264_LOG_WARNING;
  p.i_threads = 1;  // the camera's encoder is one core's worth
  p.i_lookahead_threads = 1;
  p.b_sliced_threads = 0;
  p.i_sync_lookahead = 0;
  p.i_width = cfg.width;
  p.i_height = cfg.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(cfg.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  // One time base tick is one frame, so at 30 fps a pts of 30 means one second.
  p.i_timebase_den = static_cast<uint32_t>(cfg.fps);
  p.b_vfr_input = 0;
  // With scene cuts off, a key frame comes at the latest fps frames after the previous one: once a
  // second, counted anew after a forced key.
  p.i_keyint_max = cfg.fps;
  p.i_keyint_min = cfg.fps;
  p.i_scenecut_threshold = 0;  // key frames on the fixed grid only
  p.b_intra_refresh = 0;
  // Without B pictures frames come out in the order they went in.
  p.i_bframe = 0;
  p.i_slice_count = 1;
  p.i_slice_max_size = 0;
  p.i_slice_max_mbs = 0;
  // Puts SPS and PPS before every key frame, so decoding can start at any of them.
  p.b_repeat_headers = 1;
  // Gives the 4-byte size prefixes that append_nal() strips; with Annex B output it would cut into
  // start codes instead.
  p.b_annexb = 0;
  p.b_aud = 0;
  p.i_nal_hrd = X264_NAL_HRD_NONE;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = cfg.bitrate_kbps;
  // The peak is never set below the average rate. The buffer holds one second at the peak: 7500
  // and 8250 kbit/s give 8250 kbit.
  p.rc.i_vbv_max_bitrate = cfg.peak_kbps > cfg.bitrate_kbps ? cfg.peak_kbps : cfg.bitrate_kbps;
  p.rc.i_vbv_buffer_size = p.rc.i_vbv_max_bitrate;
  if (x264_param_apply_profile(&p, cfg.profile == 1 ? "high" : "baseline") < 0) {
    if (error) *error = "x264 refused the profile";
    return false;
  }
  enc_ = x264_encoder_open(&p);
  if (enc_ == nullptr) {
    if (error) *error = "x264_encoder_open failed";
    return false;
  }
  pic_ = new x264_picture_t;
  if (x264_picture_alloc(pic_, X264_CSP_I420, cfg.width, cfg.height) < 0) {
    // Deleted here, not through close(), which would call x264_picture_clean on a picture whose
    // allocation failed.
    delete pic_;
    pic_ = nullptr;
    close();
    if (error) *error = "x264_picture_alloc failed";
    return false;
  }
  header_.clear();
  x264_nal_t* nals = nullptr;
  int n = 0;
  if (x264_encoder_headers(enc_, &nals, &n) < 0) {
    close();
    if (error) *error = "x264_encoder_headers failed";
    return false;
  }
  for (int i = 0; i < n; ++i) append_nal(&header_, nals[i]);
  return true;
}

void VideoEncoder::close() {
  if (pic_ != nullptr) {
    x264_picture_clean(pic_);
    delete pic_;
    pic_ = nullptr;
  }
  if (enc_ != nullptr) {
    x264_encoder_close(enc_);
    enc_ = nullptr;
  }
}

// The planes belong to the encoder and are gone after close(). Before a successful open() the
// pointers are null and the sizes zero.
Planes VideoEncoder::picture() const {
  Planes p{};
  if (pic_ == nullptr) return p;
  p.y = pic_->img.plane[0];
  p.u = pic_->img.plane[1];
  p.v = pic_->img.plane[2];
  p.y_stride = pic_->img.i_stride[0];
  p.u_stride = pic_->img.i_stride[1];
  p.v_stride = pic_->img.i_stride[2];
  p.width = cfg_.width;
  p.height = cfg_.height;
  return p;
}

bool VideoEncoder::encode(std::int64_t pts, bool force_key, VideoFrame* out) {
  out->data.clear();
  if (enc_ == nullptr) return false;
  pic_->i_pts = pts;
  pic_->i_type = force_key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int n = 0;
  x264_picture_t pic_out;
  const int bytes = x264_encoder_encode(enc_, &nals, &n, pic_, &pic_out);
  if (bytes < 0) return false;
  // Nothing came out: data stays empty, while key, qp and pts keep whatever the caller's frame
  // held before.
  if (bytes == 0) return true;
  for (int i = 0; i < n; ++i) append_nal(&out->data, nals[i]);
  out->key = pic_out.b_keyframe != 0;
  // x264 reports the quantiser plus one.
  out->qp = pic_out.i_qpplus1 - 1;
  out->pts = pic_out.i_pts;
  return true;
}

AudioEncoder::~AudioEncoder() { close(); }

bool AudioEncoder::open(const AudioConfig& cfg, std::string* error) {
  close();
  cfg_ = cfg;
  // This level applies to libavcodec in the whole process, not just to this encoder.
  av_log_set_level(AV_LOG_ERROR);  // no statistics chatter on close
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) {
    if (error) *error = "no AAC encoder in libavcodec";
    return false;
  }
  ctx_ = avcodec_alloc_context3(codec);
  if (ctx_ == nullptr) {
    if (error) *error = "avcodec_alloc_context3 failed";
    return false;
  }
  // Planar float: with one channel, all samples lie in data[0], where encode() copies them.
  ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx_->sample_rate = cfg.sample_rate;
  ctx_->bit_rate = cfg.bitrate;
  ctx_->profile = FF_PROFILE_AAC_LOW;
  ctx_->time_base = AVRational{1, cfg.sample_rate};
  av_channel_layout_default(&ctx_->ch_layout, 1);
  if (avcodec_open2(ctx_, codec, nullptr) < 0) {
    close();
    if (error) *error = "avcodec_open2 (AAC) failed";
    return false;
  }
  frame_ = av_frame_alloc();
  pkt_ = av_packet_alloc();
  if (frame_ == nullptr || pkt_ == nullptr) {
    close();
    if (error) *error = "out of memory";
    return false;
  }
  frame_->format = ctx_->sample_fmt;
  frame_->sample_rate = ctx_->sample_rate;
  // The codec sets frame_size in avcodec_open2, so the frame can only be sized after it.
  frame_->nb_samples = ctx_->frame_size;
  av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
  if (av_frame_get_buffer(frame_, 0) < 0) {
    close();
    if (error) *error = "av_frame_get_buffer failed";
    return false;
  }
  return true;
}

void AudioEncoder::close() {
  // The libav free calls also reset the pointers to null, so close() may be repeated.
  if (pkt_ != nullptr) av_packet_free(&pkt_);
  if (frame_ != nullptr) av_frame_free(&frame_);
  if (ctx_ != nullptr) avcodec_free_context(&ctx_);
}

int AudioEncoder::frame_size() const { return ctx_ != nullptr ? ctx_->frame_size : 1024; }

int AudioEncoder::delay_samples() const { return ctx_ != nullptr ? ctx_->initial_padding : 0; }

bool AudioEncoder::encode(const float* samples, std::int64_t pts, std::vector<AudioPacket>* out) {
  if (ctx_ == nullptr) return false;
  // The codec may still hold a reference to the last buffer; this gives the frame its own before
  // it is overwritten.
  if (av_frame_make_writable(frame_) < 0) return false;
  std::memcpy(frame_->data[0], samples, sizeof(float) * static_cast<std::size_t>(ctx_->frame_size));
  frame_->pts = pts;
  if (avcodec_send_frame(ctx_, frame_) < 0) return false;
  for (;;) {
    const int r = avcodec_receive_packet(ctx_, pkt_);
    // EAGAIN means the codec wants more input. A call may therefore add no packet and still
    // succeed.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) return false;
    AudioPacket p;
    p.data.assign(pkt_->data, pkt_->data + pkt_->size);
    p.pts = pkt_->pts;
    out->push_back(std::move(p));
    av_packet_unref(pkt_);
  }
  return true;
}

}  // namespace avsim
