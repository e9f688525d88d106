/*
 * Turns a stream of MP4 boxes into numbered segments in the store. run() calls cut(), which takes
 * boxes from the reader and joins each moof with the mdat after it; place() picks the planned
 * segment and finish_placing() appends the fragment. Opening a later segment sets room_wait_, and
 * cut() then reads no further box until room_for() answers, while a fragment already read waits in
 * placing_. flush() has to come before fill_tail_after_clean_exit(), which goes by the last
 * segment emitted. No lock guards this state, so one task at a time must drive a slicer.
 */
#include "hls/slicer.hpp"

#include <algorithm>
#include <cmath>

#include "fmp4/fragment.hpp"
#include "lib/step_trace.hpp"

namespace corvanta::media {
namespace {

constexpr std::string_view kSegmentTooLarge = "media segment exceeds max size";
constexpr std::string_view kInitTooLarge = "MP4 init segment exceeds max size";
constexpr std::string_view kEmptyPlan = "segment plan is empty";

// Turns a count of started spans into an index: 3 started gives 2. None started, or an empty plan,
// gives 0, and the result stays within the plan.
std::uint64_t span_index(const SegmentPlan& plan, std::size_t started) {
  if (plan.segments.empty()) return 0;
  const std::size_t k = started > 0 ? started - 1 : 0;
  return std::min<std::uint64_t>(k, plan.segments.size() - 1);
}

}  // namespace

std::uint64_t segment_index_for_fragment(const SegmentPlan& plan, double t) {
  // With planned starts at 0, 4 and 8, a fragment at 3.9 s is looked up at 4.05 and joins segment
  // 1; one at 3.8 s stays in segment 0.
  const double x = std::isfinite(t) ? t + 0.15 : 0.15;
  return span_index(plan, spans_started_at(plan.segments, x));
}

std::uint64_t segment_index_for_start(const SegmentPlan& plan, double s) {
  const double x = std::isfinite(s) && s > 0 ? s : 0;
  return span_index(plan, spans_started_at_with_tolerance(plan.segments, x));
}

Fmp4Slicer::Fmp4Slicer(SlicerHost& host, std::shared_ptr<const SegmentPlan> plan, FragmentStore& store,
                       std::uint64_t start_index, std::uint64_t generation)
    : host_(host),
      plan_(plan ? std::move(plan) : std::make_shared<const SegmentPlan>()),
      store_(store),
      cutter_(store.budget(), host.client(), host.credentials()),
      start_index_(static_cast<std::int64_t>(std::min<std::uint64_t>(start_index, INT64_MAX))),
      generation_(generation) {
  // A start index past the plan leaves start_sec_ at 0.
  if (start_index < plan_->segments.size()) start_sec_ = plan_->segments[start_index].start_sec;
  frag_time_ = start_sec_;
  // The loop is over before the first run(), so the placing code can rely on at least one planned
  // segment.
  if (plan_->segments.empty()) stop_loop(EndKind::Failed, kEmptyPlan);
}

bool Fmp4Slicer::current() const { return host_.generation() == generation_ && !host_.stopped(); }

// The first reason stands; a later call does not change it.
void Fmp4Slicer::stop_loop(EndKind kind, std::string_view error) {
  if (!ended_) ended_ = End{kind, std::string(error)};
  end_ = *ended_;
}

std::uint64_t Fmp4Slicer::working_bytes() const {
  std::uint64_t n = reader_.buffered() + current_data_.size() + init_buf_.size();
  if (pending_moof_) n += pending_moof_->size();
  if (held_) n += held_->size();
  if (placing_) n += placing_->fragment.size();
  return n;
}

Fmp4Slicer::Step Fmp4Slicer::run() {
  const Step step = cut();
  cutter_.set_working(step == Step::Ended ? 0 : working_bytes());
  if (step == Step::Ended) cutter_.segment_done();
  return step;
}

Fmp4Slicer::Step Fmp4Slicer::cut() {
  while (!ended_) {
    // A wait begun in an earlier run() resumes here, before another box is read, which is what
    // holds ffmpeg's output back.
    if (room_wait_) {
      const Room room = room_for(*room_wait_);
      if (room == Room::Wait) return Step::WaitForRoom;
      room_wait_.reset();
      if (room == Room::Stop) {
        stop_loop(EndKind::Superseded);
        break;
      }
      // Only place() leaves a fragment behind; a wait set by close_before_mdat() or by a segment
      // closing on time has none.
      if (placing_) finish_placing();
      continue;
    }
    if (!current()) {
      stop_loop(EndKind::Superseded);
      break;
    }
    auto next = reader_.next();
    if (std::holds_alternative<BoxStreamReader::NeedData>(next)) {
      cutter_.set_working(working_bytes());
      // room_wait_ stays unset here, so the next run() asks the reader again and comes back to
      // this check.
      return cutter_.may_read(kSlicerReadBuffer) ? Step::NeedData : Step::WaitForRoom;
    }
    if (std::holds_alternative<BoxStreamReader::EndOfStream>(next)) {
      stop_loop(EndKind::StreamEnded);
    } else if (auto* failed = std::get_if<BoxStreamReader::Failed>(&next)) {
      stop_loop(EndKind::Failed, failed->message);
    } else {
      handle_box(std::move(std::get<StreamBox>(next)));
    }
  }
  return Step::Ended;
}

void Fmp4Slicer::handle_box(StreamBox box) {
  if (box.type == fourcc("ftyp")) {
    if (init_published_) return;
    if (init_buf_.size() + box.bytes.size() > kMaxBoxBytes) return stop_loop(EndKind::Failed, kInitTooLarge);
    init_buf_ += box.bytes;
  } else if (box.type == fourcc("moov")) {
    // Read from later moov boxes too, as the timing of their fragments depends on it. If parsing
    // fails or the timescale is 0, the earlier values stay, at first track 1 and 1000.
    if (auto info = parse_init_segment(box.bytes)) {
      track_id_ = info->track_id;
      if (info->timescale != 0) timescale_ = info->timescale;
    }
    if (init_published_) return;
    if (init_buf_.size() + box.bytes.size() > kMaxBoxBytes) return stop_loop(EndKind::Failed, kInitTooLarge);
    init_buf_ += box.bytes;
    store_.set_init_if_absent(std::make_shared<const std::string>(std::move(init_buf_)));
    // A moved-from string has no promised content, and working_bytes() counts this one.
    init_buf_ = std::string();
    init_published_ = true;
    trace_step("init published");
    host_.signal_progress();
  } else if (box.type == fourcc("moof")) {
    // Must come before the move below, which empties the bytes it parses.
    close_before_mdat(box.bytes);
    pending_moof_ = std::move(box.bytes);
  } else if (box.type == fourcc("mdat")) {
    // An mdat with no moof before it is dropped.
    if (!pending_moof_) return;
    std::string moof = std::move(*pending_moof_);
    pending_moof_.reset();
    place(std::move(moof), std::move(box.bytes));
  }
}

// A fragment without readable timing takes the time of the one before it, or the planned start if
// it is the first.
double Fmp4Slicer::fragment_time(const std::optional<FragmentTiming>& timing) const {
  if (!timing) return frag_time_;
  // Plan times are key frame presentation times: a fragment counts from when
  // its key frame is shown, its decode time plus the composition offset.
  const double ts = timescale_ != 0 ? timescale_ : 1;
  const double shown =
      static_cast<double>(timing->base_decode_time) + static_cast<double>(timing->first_composition_offset);
  // With timescale 1000, decode time 10000, offset 80 and a stream start of 0.08 s, the result is
  // 10.0 s. Times before the stream start become 0.
  return std::max(shown / ts - host_.start_time(), 0.0);
}

std::int64_t Fmp4Slicer::target_for(double t) const {
  // The upper bound is raised to start_index_ when the start lies past the plan, since std::clamp
  // needs its low bound not above its high one.
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(segment_index_for_fragment(*plan_, t)), start_index_,
                                  std::max(last_index(), start_index_));
}

void Fmp4Slicer::move_to(std::int64_t target) {
  const bool was_empty = current_data_.empty();
  if (!was_empty) emit(*open_, std::move(current_data_));
  // An open segment that got no data needs a filler itself. Going from 4 to 6, an empty 4 gives
  // fillers for 4 and 5; a 4 with data is emitted and only 5 is filled.
  fill_fillers(was_empty && open_ != last_emitted_ ? *open_ : *open_ + 1, target);
  open_ = target;
  current_data_ = std::string();
  room_wait_ = target;
}

void Fmp4Slicer::close_before_mdat(std::string_view moof) {
  // Until a fragment has been placed, the pre-roll choice in place() has to come first. After a
  // move here, place() finds the target already open and appends without a second wait.
  if (!placed_any_ || held_ || !open_ || room_wait_) return;
  const std::int64_t target = target_for(fragment_time(parse_fragment_timing(moof, track_id_)));
  if (*open_ < target) move_to(target);
}

void Fmp4Slicer::place(std::string moof, std::string mdat) {
  const auto timing = parse_fragment_timing(moof, track_id_);
  const double ts = timescale_ != 0 ? timescale_ : 1;
  frag_time_ = fragment_time(timing);
  if (!placed_any_ && !held_) trace_step("first fragment", static_cast<std::int64_t>(std::llround(frag_time_ * 1000)));
  Placing p;
  // The moof goes in front of the mdat's own buffer, which has room for it
  // more often than not: no second fragment-sized buffer.
  mdat.insert(0, moof);
  p.fragment = std::move(mdat);
  moof = std::string();
  // A zero duration leaves the end unknown, so such a fragment cannot close its segment by time.
  if (timing && timing->duration != 0) p.end_time = static_cast<double>(timing->duration) / ts + frag_time_;

  // ffmpeg starts a seek at the key frame before the planned start: that
  // pre-roll is held back, and used only when the stream jumps past the
  // start without a fragment near it.
  if (start_index_ > 0 && !placed_any_ && frag_time_ < start_sec_ - 0.2) {
    // A later pre-roll fragment replaces the one held, so only the nearest to the start is kept.
    held_ = std::move(p.fragment);
    return;
  }
  if (held_) {
    std::string held = std::move(*held_);
    held_.reset();
    // With a planned start of 20 s, a fragment at 16 s is held. If the next one is at 20.2 s the
    // held one is dropped; at 20.5 s it opens the start segment.
    if (frag_time_ > start_sec_ + 0.35) {
      open_ = start_index_;
      current_data_ = numbered(std::move(held));
    }
  }
  const auto target = target_for(frag_time_);
  // Has to be set before move_to(), as cut() finishes the placing from here once there is room.
  placing_ = std::move(p);
  // Only forward moves count: a fragment timed before the open segment still joins it, as earlier
  // segments are already emitted.
  if (open_ && *open_ < target) return move_to(target);
  if (!open_) {
    fill_fillers(start_index_, target);
    open_ = target;
  }
  finish_placing();
}

std::string Fmp4Slicer::numbered(std::string fragment) {
  rewrite_mfhd_sequence(fragment, host_.next_fragment_sequence());
  return fragment;
}

void Fmp4Slicer::finish_placing() {
  Placing p = std::move(*placing_);
  placing_.reset();
  if (current_data_.empty()) {
    current_data_ = numbered(std::move(p.fragment));
  } else {
    // Grown once to the largest segment: its pages come as bytes do, and a
    // segment is not copied on each fragment (old and new held at once).
    if (current_data_.capacity() < current_data_.size() + p.fragment.size())
      current_data_.reserve(kSlicerMaxSegmentBytes);
    current_data_ += numbered(std::move(p.fragment));
  }
  placed_any_ = true;

  const std::int64_t i = *open_;
  const auto n = static_cast<std::int64_t>(plan_->segments.size());
  const std::uint64_t size = current_data_.size();
  bool last = false, next = false;
  // Nothing planned follows, so the last segment closes only at the size limit or well past its
  // end: starting at 100 s and lasting 4 s, it closes when a fragment ends at 106 s or later.
  // Otherwise it stays open until the stream ends.
  if (i + 1 >= n) {
    const auto& span = plan_->segments[static_cast<std::size_t>(std::min(i, n - 1))];
    last = size > kSlicerMaxSegmentBytes - 1 ||
           (p.end_time && *p.end_time >= span.start_sec + std::max(span.duration_sec, 1.0) + 2.0);
  } else {
    // A fragment ending within 0.04 s of the next start closes the segment at once, without
    // waiting for the next moof: for a start at 8 s, an end of 7.96 s is enough.
    next = p.end_time && *p.end_time >= plan_->segments[static_cast<std::size_t>(i + 1)].start_sec - 0.04;
  }
  if (size >= kSlicerMaxSegmentBytes && !last && !next) {
    // The flush emits what is there; ffmpeg is stopped rather than left
    // writing into a pipe nobody reads.
    return stop_loop(EndKind::Failed, kSegmentTooLarge);
  }
  if (last) {
    emit(i, std::move(current_data_));
    current_data_.clear();
    open_.reset();
    done_ = true;
    return stop_loop(EndKind::Done);
  }
  if (next) {
    emit(i, std::move(current_data_));
    current_data_.clear();
    // The next segment is open but empty, which move_to() relies on to give it a filler if the
    // stream skips it.
    open_ = i + 1;
    room_wait_ = i + 1;
  }
}

Fmp4Slicer::Room Fmp4Slicer::room_for(std::int64_t index) const {
  if (!current()) return Room::Stop;
  const std::int64_t base = std::max(host_.requested(), start_index_);
  const std::int64_t ahead = index - base;
  const auto window = static_cast<std::int64_t>(std::min<std::uint64_t>(host_.window(), INT64_MAX));
  // With a window of 12 and segment 20 requested, 31 may be cut and 32 waits. In a crowded store
  // 22 already waits, and with a spent budget 21 does.
  if (ahead >= window || (ahead >= 2 && store_.total_bytes() >= store_.crowded_bytes())) return Room::Wait;
  // A spent budget cuts only what a request waits for.
  if (ahead >= 1 && cutter_.spent()) {
    trace_step("budget spent wait", index);
    return Room::Wait;
  }
  return Room::Go;
}

void Fmp4Slicer::emit(std::int64_t index, std::string bytes) {
  // The segment leaves what the slicer holds before the store counts it, so
  // it never counts twice and the store never sees a spent budget for it.
  cutter_.set_working(working_bytes());
  store_.insert_segment(index, store_.make_bytes(std::move(bytes)), host_.requested(), host_.keep_behind());
  cutter_.segment_done();
  last_emitted_ = index;
  host_.segment_emitted(index);
  // Signalled last, so whoever wakes finds the segment already handed to the store.
  host_.signal_progress();
}

void Fmp4Slicer::fill_fillers(std::int64_t from, std::int64_t to) {
  // `to` itself is left out, and nothing is emitted when `from` has reached it.
  for (std::int64_t i = from; i < to; ++i) emit(i, build_empty_fragment(host_.next_fragment_sequence()));
}

void Fmp4Slicer::flush() {
  if (held_ && !open_) {
    open_ = start_index_;
    current_data_ = numbered(std::move(*held_));
  }
  held_.reset();
  // An open segment without data is not emitted here.
  if (open_ && !current_data_.empty()) emit(*open_, std::move(current_data_));
  current_data_ = std::string();
  open_.reset();
}

void Fmp4Slicer::fill_tail_after_clean_exit() {
  const auto n = static_cast<std::int64_t>(plan_->segments.size());
  if (last_emitted_) {
    // With 10 planned segments, a last emitted 7 gives fillers for 8 and 9, and 8 gives one for 9.
    // An earlier end is left unfilled, as more than the tail is absent.
    if (*last_emitted_ == n - 3 || *last_emitted_ == n - 2) fill_fillers(*last_emitted_ + 1, n);
  } else if (start_index_ == n - 2 || start_index_ == n - 1) {
    fill_fillers(start_index_, n);
  }
}

}  // namespace corvanta::media
