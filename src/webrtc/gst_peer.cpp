#include "src/webrtc/gst_peer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "src/logging/logging.h"
#include "src/webrtc/codecs.h"
#include "src/webrtc/gst_log_bridge.h"
#include "src/webrtc/sdp.h"
#include "src/webrtc/stun_probe.h"

namespace vimo::webrtc {
namespace {

constexpr std::string_view kLogTarget = "vimo_agent::webrtc";

void ensure_gst_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    log::install_gstreamer_log_bridge();
  });
}

template <typename T>
struct GUnref {
  void operator()(T* p) const {
    if (p) gst_object_unref(p);
  }
};
using ElementPtr = std::unique_ptr<GstElement, GUnref<GstElement>>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

std::string gerror_text(const GError* e) { return e && e->message ? e->message : "unknown error"; }

// The events webrtcbin's threads hand to the runtime, in their order.
struct LocalCandidate {
  std::optional<std::string> text;
};
using Event = std::variant<LocalCandidate, PeerState>;

// What the signal callbacks reach: the executor, the handlers and the ordered event queue.
struct Signals : std::enable_shared_from_this<Signals> {
  boost::asio::any_io_executor executor;
  std::mutex mu;
  std::function<Task<void>(std::optional<std::string>)> on_candidate;
  PeerConnection::StateHandler on_state;
  std::deque<Event> pending;
  bool draining = false;
  bool closed_reported = false;

  // Called on webrtcbin's threads, and on the runtime's own thread when a pipeline's teardown fires
  // a state change: the drain is posted, never run inline, and no lock is held while it starts.
  void post(Event event) {
    {
      std::lock_guard lock(mu);
      pending.push_back(std::move(event));
      if (draining) return;
      draining = true;
    }
    boost::asio::post(executor, [self = shared_from_this()] {
      boost::asio::co_spawn(self->executor, drain(self), boost::asio::detached);
    });
  }

  // A closing signal from RTCP or DTLS: reported once.
  void post_closed(PeerState state) {
    {
      std::lock_guard lock(mu);
      if (closed_reported) return;
      closed_reported = true;
    }
    post(state);
  }

  static Task<void> drain(std::shared_ptr<Signals> self) {
    for (;;) {
      Event event;
      std::function<Task<void>(std::optional<std::string>)> candidate_handler;
      PeerConnection::StateHandler state_handler;
      {
        std::lock_guard lock(self->mu);
        if (self->pending.empty()) {
          self->draining = false;
          co_return;
        }
        event = std::move(self->pending.front());
        self->pending.pop_front();
        candidate_handler = self->on_candidate;
        state_handler = self->on_state;
      }
      if (auto* c = std::get_if<LocalCandidate>(&event)) {
        if (candidate_handler) {
          std::optional<std::string> text = std::move(c->text);
          co_await candidate_handler(std::move(text));
        }
      } else if (state_handler) {
        const PeerState state = std::get<PeerState>(event);
        co_await state_handler(state);
      }
    }
  }

  void clear_handlers() {
    std::function<Task<void>(std::optional<std::string>)> candidate;
    PeerConnection::StateHandler state;
    std::lock_guard lock(mu);
    candidate.swap(on_candidate);
    state.swap(on_state);
  }
};

PeerState from_gst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::Closed;
  }
  return PeerState::Unspecified;
}

// The pipeline and the GLib thread that serves its bus; torn down when the last handle goes.
class Pipeline {
 public:
  Pipeline() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~Pipeline() {
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    if (signals_) signals_->clear_handlers();
    if (webrtc_) g_signal_handlers_disconnect_matched(webrtc_.get(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    if (rtpbin_) g_signal_handlers_disconnect_matched(rtpbin_.get(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    if (dtls_) g_signal_handlers_disconnect_matched(dtls_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    if (dtls_) gst_object_unref(dtls_);
    if (ice_transport_)
      g_signal_handlers_disconnect_matched(ice_transport_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    if (ice_transport_) gst_object_unref(ice_transport_);
    if (bus_source_) {
      g_source_destroy(bus_source_);
      g_source_unref(bus_source_);
    }
    // A quit before the thread has entered the loop would be lost (running the loop clears it);
    // a source on the loop's context quits it whenever it runs.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    appsrc_.reset();
    pay_.reset();
    rtpbin_.reset();
    webrtc_.reset();
    pipeline_.reset();
  }

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  Status build(const GstPeerOptions& options, std::shared_ptr<Signals> signals);
  Status negotiate(std::string_view offer_sdp, VideoCodec codec, std::string& answer_sdp);
  Status add_candidate(const IceCandidateInit& candidate);
  Status push(std::span<const std::uint8_t> data, std::chrono::milliseconds duration);

 private:
  static void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer self) {
    auto* p = static_cast<Pipeline*>(self);
    p->signals_->post(LocalCandidate{std::string(candidate ? candidate : "")});
  }
  static void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer self) {
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
      static_cast<Pipeline*>(self)->signals_->post(LocalCandidate{std::nullopt});
  }
  static void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer self) {
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    auto* p = static_cast<Pipeline*>(self);
    p->signals_->post(from_gst(state));
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) p->watch_transports();
  }
  // The viewer's RTCP BYE: it has left, long before ICE consent gives up.
  static void on_bye(GstElement*, guint, guint, gpointer self) {
    static_cast<Pipeline*>(self)->signals_->post_closed(PeerState::Closed);
  }
  static void on_dtls_state(GObject* transport, GParamSpec*, gpointer self) {
    GstWebRTCDTLSTransportState state{};
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
      static_cast<Pipeline*>(self)->signals_->post_closed(PeerState::Closed);
  }
  static void on_ice_state(GObject* transport, GParamSpec*, gpointer self) {
    GstWebRTCICEConnectionState state{};
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED)
      static_cast<Pipeline*>(self)->signals_->post_closed(PeerState::Failed);
  }
  static gboolean on_bus(GstBus*, GstMessage* message, gpointer pipeline) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
      // webrtcbin adds its transport elements while negotiating, after the pipeline has handed out
      // its latency; until it is handed out again the RTP session cannot place a packet in time
      // (and warns about every one).
      gst_bin_recalculate_latency(GST_BIN(pipeline));
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* raw = nullptr;
      gst_message_parse_error(message, &raw, nullptr);
      std::unique_ptr<GError, ErrorFree> error(raw);
      VIMO_WARN(kLogTarget, "WebRTC pipeline error", log::dbg("error", gerror_text(error.get())),
                log::dbg("element", GST_OBJECT_NAME(GST_MESSAGE_SRC(message))));
    }
    return G_SOURCE_CONTINUE;
  }

  // Once connected: follow the DTLS and ICE transports of the bundle for the viewer's leaving.
  void watch_transports() {
    std::lock_guard lock(transports_mu_);
    if (dtls_ || !transceiver_) return;
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(transceiver_, "sender", &sender, nullptr);
    if (!sender) return;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sender, "transport", &dtls, nullptr);
    gst_object_unref(sender);
    if (!dtls) return;
    dtls_ = dtls;
    g_signal_connect(dtls_, "notify::state", G_CALLBACK(on_dtls_state), this);
    GstWebRTCICETransport* ice = nullptr;
    g_object_get(dtls_, "transport", &ice, nullptr);
    if (ice) {
      ice_transport_ = ice;
      g_signal_connect(ice_transport_, "notify::state", G_CALLBACK(on_ice_state), this);
    }
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GSource* bus_source_ = nullptr;
  ElementPtr pipeline_;
  ElementPtr webrtc_;
  ElementPtr appsrc_;
  ElementPtr pay_;
  ElementPtr rtpbin_;
  GstWebRTCRTPTransceiver* transceiver_ = nullptr;  // owned by webrtcbin
  std::mutex transports_mu_;
  GstWebRTCDTLSTransport* dtls_ = nullptr;
  GstWebRTCICETransport* ice_transport_ = nullptr;
  std::shared_ptr<Signals> signals_;
};

ElementPtr make_element(std::string_view factory, const char* name = nullptr) {
  return ElementPtr(GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make(std::string(factory).c_str(), name))));
}

bool has_factory(std::string_view name) {
  GstElementFactory* f = gst_element_factory_find(std::string(name).c_str());
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

Status Pipeline::build(const GstPeerOptions& options, std::shared_ptr<Signals> signals) {
  signals_ = std::move(signals);
  const RtpElements elements = rtp_elements(options.codec);
  if (!has_factory(elements.payloader) || (!elements.parser.empty() && !has_factory(elements.parser))) {
    return error_fmt("no RTP payloader for {} in this build", elements.encoding)
        .context("registering video codec on media engine");
  }
  if (!has_factory("rtphdrexttwcc") || !has_factory("rtpbin"))
    return error_from_message("no transport-wide congestion-control extension in this build")
        .context("registering default interceptors");
  if (!has_factory("webrtcbin") || !has_factory("nicesrc"))
    return error_from_message("no webrtcbin with libnice in this build").context("creating peer connection");

  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("vimo-webrtc"))));
  webrtc_ = make_element("webrtcbin", "webrtc");
  if (!pipeline_ || !webrtc_) return error_from_message("webrtcbin did not start").context("creating peer connection");
  g_object_set(webrtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // webrtcbin gathers through one STUN server: of several, the first that answers is used (the
  // first of all when none does); every TURN server is added.
  std::vector<std::string> stun_urls;
  std::vector<std::string> stun_values;
  for (const auto& server : options.ice_servers) {
    for (const auto& url : server.urls) {
      auto converted = webrtcbin_ice_url(url, server.username.value_or(""),
                                         server.credential ? server.credential->view() : std::string_view());
      if (!converted) {
        VIMO_WARN(kLogTarget, "ICE server URL not usable; skipped", log::dbg("url", url.substr(0, url.find('?'))));
        continue;
      }
      const std::string value(converted->view());
      if (url.rfind("stun:", 0) == 0) {
        stun_urls.push_back(url);
        stun_values.push_back(value);
      } else {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc_.get(), "add-turn-server", value.c_str(), &added);
      }
    }
  }
  if (!stun_urls.empty()) {
    std::size_t chosen = 0;
    if (stun_urls.size() > 1) {
      const auto answering = first_answering_stun_server(stun_urls, options.stun_probe_wait);
      chosen = answering.value_or(0);
      VIMO_INFO(kLogTarget, "STUN servers asked in order; gathering through one", log::dbg("url", stun_urls[chosen]),
                log::dbg("answered", answering.has_value()), log::dbg("asked", stun_urls.size()));
    }
    g_object_set(webrtc_.get(), "stun-server", stun_values[chosen].c_str(), nullptr);
  }
  gst_bin_add(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(webrtc_.get())));
  GstBus* bus = gst_element_get_bus(pipeline_.get());
  bus_source_ = gst_bus_create_watch(bus);
  // The pipeline outlives the GLib thread, which alone runs the watch.
  g_source_set_callback(bus_source_, G_SOURCE_FUNC(on_bus), pipeline_.get(), nullptr);
  g_source_attach(bus_source_, context_);
  gst_object_unref(bus);

  // The video track: appsrc → parser → payloader → webrtcbin.
  appsrc_ = make_element("appsrc", "video");
  pay_ = make_element(elements.payloader, "pay");
  ElementPtr parser = elements.parser.empty() ? ElementPtr() : make_element(elements.parser, "parse");
  if (!appsrc_ || !pay_) return error_from_message("track elements did not start").context("adding video track");
  GstCaps* caps = gst_caps_from_string(std::string(elements.caps).c_str());
  // Frames are pushed as soon as they are encoded: the source adds no latency of its own.
  g_object_set(appsrc_.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "min-latency",
               static_cast<gint64>(0), "caps", caps, "max-bytes", static_cast<guint64>(8 * 1024 * 1024), nullptr);
  gst_caps_unref(caps);
  if (elements.payloader == "rtph264pay" || elements.payloader == "rtph265pay")
    g_object_set(pay_.get(), "config-interval", -1, "aggregate-mode", 1 /* zero-latency */, nullptr);
  g_object_set(pay_.get(), "mtu", 1200u, nullptr);
  gst_bin_add_many(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(appsrc_.get())),
                   GST_ELEMENT(gst_object_ref(pay_.get())), nullptr);
  bool linked = true;
  if (parser) {
    gst_bin_add(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(parser.get())));
    linked = gst_element_link_many(appsrc_.get(), parser.get(), pay_.get(), nullptr);
  } else {
    linked = gst_element_link(appsrc_.get(), pay_.get());
  }
  GstPad* sink = gst_element_request_pad_simple(webrtc_.get(), "sink_%u");
  GstPad* src = gst_element_get_static_pad(pay_.get(), "src");
  linked = linked && sink && src && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  if (src) gst_object_unref(src);
  if (sink) {
    // The stack writes the stream id in its own descriptions; the track id it takes from the
    // transceiver's name, which the answer's text then replaces.
    const std::string stream_id(kAnswerStreamId);
    g_object_set(sink, "msid", stream_id.c_str(), nullptr);
    g_object_get(sink, "transceiver", &transceiver_, nullptr);
    gst_object_unref(sink);
    if (transceiver_) gst_object_unref(transceiver_);  // webrtcbin keeps it
  }
  if (!linked || !transceiver_) return error_from_message("linking the payloader failed").context("adding video track");
  g_object_set(transceiver_, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);

  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_.get()), "rtpbin")) {
    rtpbin_.reset(rtpbin);
    g_signal_connect(rtpbin_.get(), "on-bye-ssrc", G_CALLBACK(on_bye), this);
  }
  g_signal_connect(webrtc_.get(), "on-ice-candidate", G_CALLBACK(on_ice_candidate), this);
  g_signal_connect(webrtc_.get(), "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), this);
  g_signal_connect(webrtc_.get(), "notify::connection-state", G_CALLBACK(on_connection_state), this);
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return error_from_message("the pipeline did not start").context("creating peer connection");
  return {};
}

// The reply of a webrtcbin promise: its structure, or the error it holds.
Result<const GstStructure*> promise_reply(GstPromise* promise) {
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) return error_from_message("no reply from webrtcbin");
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    return error_from_message(gerror_text(error.get()));
  }
  return reply;
}

struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// Codec preferences from our rows under the viewer's payload types, with the viewer's profile
// where it offered another of the same kind.
GstCaps* preference_caps(const std::vector<MatchedRow>& rows, const SdpMedia& media, std::string_view encoding) {
  GstCaps* caps = gst_caps_new_empty();
  std::optional<std::uint32_t> twcc_id;
  for (const auto& [id, uri] : media.extmap)
    if (uri == kTransportCcExtension) twcc_id = id;
  for (const auto& matched : rows) {
    GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                        G_TYPE_STRING, std::string(encoding).c_str(), "clock-rate", G_TYPE_INT,
                                        static_cast<int>(matched.row.capability.clock_rate), "payload", G_TYPE_INT,
                                        static_cast<int>(matched.offered_payload_type), nullptr);
    std::string offered_fmtp;
    for (const auto& f : media.formats)
      if (f.payload_type == matched.offered_payload_type) offered_fmtp = f.fmtp;
    std::string_view fmtp = matched.row.capability.fmtp;
    while (!fmtp.empty()) {
      const auto end = fmtp.find(';');
      const auto item = fmtp.substr(0, end);
      fmtp.remove_prefix(end == std::string_view::npos ? fmtp.size() : end + 1);
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key(item.substr(0, eq));
      std::string value(item.substr(eq + 1));
      if (auto theirs = fmtp_value(offered_fmtp, key)) value = *theirs;
      gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }
    for (const auto& fb : matched.row.capability.rtcp_feedback) {
      const std::string field = fb.parameter.empty() ? "rtcp-fb-" + fb.type : "rtcp-fb-" + fb.type + "-" + fb.parameter;
      gst_structure_set(s, field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    if (twcc_id) {
      const std::string field = fmt::format("extmap-{}", *twcc_id);
      gst_structure_set(s, field.c_str(), G_TYPE_STRING, std::string(kTransportCcExtension).c_str(), nullptr);
    }
    gst_caps_append_structure(caps, s);
  }
  return caps;
}

Status Pipeline::negotiate(std::string_view offer_sdp, VideoCodec codec, std::string& answer_sdp) {
  auto parsed = parse_sdp_offer(offer_sdp);
  if (!parsed.ok()) return error_fmt("parsing SDP offer: {}", parsed.error().plain_text());
  const SdpOffer offer = std::move(parsed).value();

  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  const std::string offer_text(offer_sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer_text.data()), offer_text.size(), message) !=
      GST_SDP_OK) {
    gst_sdp_message_free(message);
    return error_from_message("parsing SDP offer: the SDP text is not valid");
  }
  DescriptionPtr remote(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message));

  // The answer carries our rows under the viewer's payload types.
  const SdpMedia* video = nullptr;
  for (const auto& m : offer.media)
    if (m.kind == "video" && !video) video = &m;
  const auto rows = video ? match_codec_rows(codec_rows(codec), *video) : std::vector<MatchedRow>{};
  if (rows.empty()) {
    return error_fmt("the offer has no {} video format", rtp_elements(codec).encoding)
        .context("setting remote description");
  }
  GstCaps* prefs = preference_caps(rows, *video, rtp_elements(codec).encoding);
  g_object_set(transceiver_, "codec-preferences", prefs, nullptr);
  gst_caps_unref(prefs);
  g_object_set(pay_.get(), "pt", static_cast<guint>(rows.front().offered_payload_type), nullptr);
  for (const auto& [id, uri] : video->extmap) {
    if (uri != kTransportCcExtension) continue;
    if (GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri.c_str())) {
      gst_rtp_header_extension_set_id(ext, id);
      g_signal_emit_by_name(pay_.get(), "add-extension", ext);
      gst_object_unref(ext);
    }
  }

  {
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "set-remote-description", remote.get(), promise.get());
    auto reply = promise_reply(promise.get());
    if (!reply.ok()) return std::move(reply).error().context("setting remote description");
  }
  DescriptionPtr answer;
  {
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "create-answer", nullptr, promise.get());
    auto reply = promise_reply(promise.get());
    if (!reply.ok()) return std::move(reply).error().context("creating answer");
    GstWebRTCSessionDescription* raw = nullptr;
    if (reply.value()) gst_structure_get(reply.value(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    if (!raw) return error_from_message("webrtcbin made no answer").context("creating answer");
    answer.reset(raw);
  }
  {
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(webrtc_.get(), "set-local-description", answer.get(), promise.get());
    auto reply = promise_reply(promise.get());
    if (!reply.ok()) return std::move(reply).error().context("setting local description");
  }
  // The level in the answer is the viewer's to decode at will (level-asymmetry-allowed): the
  // payloader may take a stream of any level, as a large display needs one above 3.1.
  {
    GstCaps* current = nullptr;
    g_object_get(transceiver_, "codec-preferences", &current, nullptr);
    if (current) {
      GstCaps* relaxed = gst_caps_make_writable(current);
      for (guint i = 0; i < gst_caps_get_size(relaxed); ++i)
        gst_structure_remove_field(gst_caps_get_structure(relaxed, i), "profile-level-id");
      g_object_set(transceiver_, "codec-preferences", relaxed, nullptr);
      gst_caps_unref(relaxed);
    }
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc_.get(), "local-description", &local, nullptr);
  if (!local) return error_from_message("no local description after set_local_description");
  DescriptionPtr held(local);
  gchar* text = gst_sdp_message_as_text(local->sdp);
  // The stack names the track after its transceiver; the viewer is told the names it knows.
  answer_sdp = with_video_msid(text ? text : "", kAnswerStreamId, kAnswerTrackId);
  g_free(text);
  return {};
}

Status Pipeline::add_candidate(const IceCandidateInit& candidate) {
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtc_.get(), "remote-description", &remote, nullptr);
  if (!remote) return error_from_message("no remote description is set");
  DescriptionPtr held(remote);
  const guint media_count = gst_sdp_message_medias_len(remote->sdp);
  std::optional<guint> index;
  if (candidate.sdp_m_line_index) {
    index = *candidate.sdp_m_line_index;
  } else if (candidate.sdp_mid) {
    for (guint i = 0; i < media_count; ++i) {
      const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote->sdp, i), "mid");
      if (mid && *candidate.sdp_mid == mid) index = i;
    }
    if (!index) return error_fmt("no media stream with id \"{}\"", *candidate.sdp_mid);
  } else {
    index = 0;
  }
  if (*index >= media_count) return error_fmt("no media at m-line index {}", *index);
  std::string_view text = candidate.candidate;
  if (text.rfind("a=", 0) == 0) text.remove_prefix(2);
  if (text.rfind("candidate:", 0) == 0) text.remove_prefix(10);
  if (text.empty()) {
    // The end of the viewer's candidates.
    g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", *index, nullptr);
    return {};
  }
  const std::string line = "candidate:" + std::string(text);
  if (std::count(line.begin(), line.end(), ' ') < 7)
    return error_fmt("not an ICE candidate: \"{}\"", line.substr(0, 80));
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", *index, line.c_str());
  return {};
}

Status Pipeline::push(std::span<const std::uint8_t> data, std::chrono::milliseconds duration) {
  GstBuffer* buffer = gst_buffer_new_memdup(data.data(), data.size());
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count()) * GST_MSECOND;
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
  if (flow != GST_FLOW_OK) return error_fmt("the track refused the sample ({})", gst_flow_get_name(flow));
  return {};
}

class GstPeer final : public PeerConnection {
 public:
  GstPeer(std::shared_ptr<Pipeline> pipeline, std::shared_ptr<Signals> signals)
      : pipeline_(std::move(pipeline)), signals_(std::move(signals)) {}
  void set_state_handler(StateHandler handler) override {
    std::lock_guard lock(signals_->mu);
    signals_->on_state = std::move(handler);
  }
  Task<Status> add_ice_candidate(IceCandidateInit candidate) override { co_return pipeline_->add_candidate(candidate); }

 private:
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<Signals> signals_;
};

class GstTrack final : public VideoTrack {
 public:
  explicit GstTrack(std::shared_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  Task<Status> write_sample(std::span<const std::uint8_t> data, std::chrono::milliseconds duration) override {
    co_return pipeline_->push(data, duration);
  }

 private:
  std::shared_ptr<Pipeline> pipeline_;
};

}  // namespace

std::optional<SecretString> webrtcbin_ice_url(std::string_view url, std::string_view username,
                                              std::string_view credential) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  if (scheme == "stun") return SecretString("stun://" + std::string(rest));
  if (scheme != "turn" && scheme != "turns") return std::nullopt;
  auto escape = [](std::string_view text) {
    gchar* e = g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE);
    SecretString out(e ? e : "");
    if (e) {
      memset(e, 0, strlen(e));
      g_free(e);
    }
    return out;
  };
  const SecretString user = escape(username);
  const SecretString pass = escape(credential);
  SecretString out;
  std::string joined;
  joined.reserve(scheme.size() + 4 + user.view().size() + pass.view().size() + rest.size());
  joined.append(scheme).append("://").append(user.view()).append(":").append(pass.view()).append("@").append(rest);
  out.assign(joined);
  std::fill(joined.begin(), joined.end(), '\0');
  return out;
}

Result<GstPeerSetup> open_gst_peer(GstPeerOptions options, std::string_view offer_sdp) {
  ensure_gst_init();
  auto signals = std::make_shared<Signals>();
  signals->executor = options.executor;
  signals->on_candidate = std::move(options.on_local_candidate);
  auto pipeline = std::make_shared<Pipeline>();
  VIMO_CHECK(pipeline->build(options, signals));
  std::string answer;
  VIMO_CHECK(pipeline->negotiate(offer_sdp, options.codec, answer));
  return GstPeerSetup{std::make_shared<GstPeer>(pipeline, signals), std::make_shared<GstTrack>(pipeline),
                      std::move(answer)};
}

}  // namespace vimo::webrtc
