#include "http_stream/stream_routes.hpp"

#include "http_stream/playlist.hpp"
#include "http_stream/stream_handlers.hpp"

namespace corvanta::http_stream {

router::RouteTable stream_routes(SharedAppState app) {
  router::RouteTable t;
  // Plain lambdas that hand their copies on to the coroutines, so nothing
  // a coroutine reads lives in a lambda's captures.
  auto stream = [app](mux::Request req) { return stream_handler(app, std::move(req)); };
  t.add("/stream", router::Methods::any(), stream);
  t.add("/stream/{*name}", router::Methods::any(), stream);
  t.add("/play/{hash}/{idx}", router::Methods::any(),
        [app](mux::Request req) { return play_handler(app, std::move(req)); });
  t.add("/playlist", router::get(),
        [app](mux::Request req) { return playlist_handler(app, std::move(req)); });
  t.add("/playlistall/all.m3u", router::get(),
        [app](mux::Request req) { return playlist_all_handler(app, std::move(req)); });
  return t;
}

}  // namespace corvanta::http_stream
