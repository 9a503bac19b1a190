// A release host for tests: HTTPS on loopback with a certificate from the test CA,
// serving a manifest and one archive, which it can cut short or stall after some bytes;
// "/moved" redirects to the manifest over plain http. It counts archive requests.
#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "orb/proto/base64.h"
#include "support/signaling_test_server.h"
#include "support/test_http_server.h"

namespace orb::gui::updater {

namespace http = boost::beast::http;

struct ReleaseHost {
  struct Served {
    nlohmann::json manifest;
    std::string archive;
    std::optional<std::pair<std::string_view, std::size_t>> held_back = std::nullopt;
  };

  // `certificate_names`: further addresses the host's certificate is signed for.
  explicit ReleaseHost(std::vector<std::string> certificate_names = {}) {
    test::SignalingTestServer::Options options;
    options.tls = true;
    options.certificate_names = std::move(certificate_names);
    server = test::SignalingTestServer::start(options);
    server->set_http_handler([this](const test::HttpRequest& request) {
      std::lock_guard<std::mutex> lock(mutex);
      if (request.target() == "/latest.json") return test::http_json_response(request, 200, served.manifest.dump());
      if (request.target() == "/moved") {
        test::HttpResponse response{http::status::found, request.version()};
        response.set(http::field::location, "http://127.0.0.1:" + std::to_string(server->port()) + "/latest.json");
        return response;
      }
      if (request.target() == "/veltrino.tar.zst") {
        ++archive_requests;
        test::HttpResponse response{http::status::ok, request.version()};
        response.body() = served.archive;
        if (served.held_back) response.set(served.held_back->first, std::to_string(served.held_back->second));
        return response;
      }
      return test::HttpResponse{http::status::not_found, request.version()};
    });
  }

  std::string url(std::string_view path) const {
    return (base_url.empty() ? server->base_url() : base_url) + std::string(path);
  }
  void serve(Served next) {
    std::lock_guard<std::mutex> lock(mutex);
    served = std::move(next);
  }

  std::mutex mutex;
  Served served;
  std::atomic<int> archive_requests{0};
  // Where clients reach it, when not at the first listener.
  std::string base_url;
  std::unique_ptr<test::SignalingTestServer> server;
};

inline nlohmann::json manifest_for(const std::string& version, const std::string& url, std::size_t size,
                            const std::string& signature_file) {
  return {{"version", version},
          {"pub_date", "2026-12-01T00:00:00Z"},
          {"notes", ""},
          {"platforms",
           {{"linux-x86_64",
             {{"url", url},
              {"size", size},
              {"signature", proto::base64_standard(std::span(
                                reinterpret_cast<const std::uint8_t*>(signature_file.data()), signature_file.size()))}}}}}};
}

}  // namespace orb::gui::updater
