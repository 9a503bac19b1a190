// One authenticated GET of the contact list through the account client (the request
// built, run on the blocking pool, the reply decoded) against the same GET made with
// libcurl directly on the calling thread, both to the account test server on loopback.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "orb/account/account_client.h"
#include "support/test_http_routes.h"
#include "support/test_http_server.h"

namespace {

struct Service {
  std::shared_ptr<orb::test::AccountState> state = std::make_shared<orb::test::AccountState>();
  std::unique_ptr<orb::test::TestHttpServer> server;
  std::string access_token;

  Service() {
    server = std::move(*orb::test::TestHttpServer::start(
        {"127.0.0.1"}, orb::test::account_service_routes(state)));
    std::lock_guard lock(state->mutex);
    access_token = orb::test::jwt_shaped_token(4'000'000'000, "user-1", 1);
    state->access_tokens[access_token] = "user-1";
    state->contacts_json = R"([{"contact_user_id":"6f1c9a52-3b4d-4e8f-9a0b-1c2d3e4f5a6b",)"
                           R"("email":"a@example.org","auto_trust":true}])";
  }
};

Service& service() {
  static Service instance;
  return instance;
}

void BM_ClientAuthenticatedGet(benchmark::State& state) {
  auto& svc = service();
  auto pool = std::make_shared<boost::asio::thread_pool>(1);
  orb::account::AccountClient client(svc.server->url(), pool);
  boost::asio::io_context io;
  for (auto _ : state) {
    bool ok = false;
    boost::asio::co_spawn(io, orb::account::account_list_contacts(client, svc.access_token),
                          [&](std::exception_ptr, auto outcome) { ok = outcome.has_value(); });
    io.restart();
    io.run();
    if (!ok) state.SkipWithError("request failed");
  }
  pool->join();
}
BENCHMARK(BM_ClientAuthenticatedGet)->UseRealTime();

std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The floor: libcurl with the same header on this thread, a fresh handle each time as the
// client makes one per request.
void BM_RawCurlGet(benchmark::State& state) {
  auto& svc = service();
  const std::string url = svc.server->url() + "/contacts";
  const std::string header = "authorization: Bearer " + svc.access_token;
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_RawCurlGet)->UseRealTime();

}  // namespace
