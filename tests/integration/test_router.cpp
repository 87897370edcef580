/*
 * Integration tests for routes::Router, driven over HTTP against a test server that is started
 * once per suite with probe::build as its route table. The probe handlers echo back what the
 * router extracted for them: path ids and decoded text, JSON bodies, query records, raw byte
 * counts and the shared services. Each test therefore compares the response body with what it
 * sent. Signed routes are reached through device.send, and public ones through plain
 * test::http_request calls. Separate suites check route rows at compile time and when they are
 * added, and dispatch a request with no server.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/client.hpp"
#include "json/json.hpp"
#include "oidc/cache.hpp"
#include "routes/invoke.hpp"
#include "routes/router.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

using namespace tessaran;
using boost::asio::awaitable;
using http::Response;

namespace probe {

// Body record for the JSON cases: n is required and must fit an int32, and s takes "d" when
// absent. As the cases show, an array fills the fields by position, so [5] reads as n=5.
struct Rec {
  std::int32_t n = 0;
  std::string s = "d";
};
TESSARAN_JSON_DESCRIBE(Rec, field("n", &Rec::n), defaulted("s", &Rec::s));

// Both fields are optional, so query() reports a key that is absent as "-" and a key sent empty as
// "".
struct Q {
  std::optional<std::string> since;
  std::optional<std::string> other;
};
TESSARAN_JSON_DESCRIBE(Q, field("since", &Q::since), field("other", &Q::other));

// Echoes the id in canonical form, the decoded text and the first four characters of the device's
// pubkey. Every accepted UUID spelling must therefore answer with the same lowercase, hyphenated
// id.
awaitable<Response> ids(pg::Pool&, const VerifiedDevice& d, Uuid id, std::string text) {
  co_return Response::text(200, util::to_string(id) + "|" + text + "|" + d.device_pubkey.substr(0, 4));
}
// Registered on a path whose last segment is the literal my-key, so that it competes with the
// :text row of ids.
awaitable<Response> literal(pg::Pool&, const VerifiedDevice&, Uuid) { co_return Response::text(200, "literal"); }
// Takes one path input (the id), which the row-check cases rely on. Writing the record back shows
// the defaults filled in and the unknown fields dropped.
awaitable<Response> body(pg::Pool&, Uuid id, http::Json<Rec> rec) {
  co_return Response::json(json::write(*rec));
}
awaitable<Response> query(pg::Pool&, http::Query<Q> q) {
  co_return Response::text(200, q->since.value_or("-") + "," + q->other.value_or("-"));
}
// rec.value is empty whenever the body fails in any way: empty, malformed, mistyped, or sent with
// a non-JSON content type.
awaitable<Response> optional(pg::Pool&, const VerifiedDevice&, Uuid, http::OptionalJson<Rec> rec) {
  co_return Response::text(200, rec.value ? "present " + std::to_string(rec.value->n) : "absent");
}
// Answers with the exact byte count, which the body-limit test compares against 2097152.
awaitable<Response> raw(pg::Pool&, http::RawBody b) { co_return Response::text(200, std::to_string(b.bytes.size())); }
// With full services the answer is bind_addr|1|0: "1" because client.setup_error() is false, and 0
// for an empty JWKS cache. With default-constructed Services, dispatch answers 500 instead.
awaitable<Response> shared(const Config& config, pg::Pool&, const http::client::Client& client,
                           oidc::JwksCache& cache) {
  co_return Response::text(200, config.bind_addr + "|" + std::to_string(!client.setup_error()) + "|" +
                                    std::to_string(cache.size()));
}

// The literal row comes after the parameter row, yet LiteralSegmentOutranksParameter expects the
// literal to win, so precedence does not follow registration order.
std::unique_ptr<routes::Router> build(const routes::Services& services) {
  auto r = std::make_unique<routes::Router>(services);
  r->signed_route<ids>("GET", "/p/:id/members/:text");
  r->signed_route<literal>("GET", "/p/:id/members/my-key");
  r->public_route<body>("POST", "/p/:id/body");
  r->public_route<query>("GET", "/p/query");
  r->signed_route<optional>("POST", "/p/:id/optional");
  r->public_route<raw>("POST", "/p/raw");
  r->public_route<shared>("GET", "/p/services");
  r->health_route("/healthz");
  return r;
}

}  // namespace probe

class RouterTest : public test::ServerSuite {
 protected:
  // One server serves every RouterTest test, so no test may leave it unable to answer.
  static void SetUpTestSuite() { start({}, 4, probe::build); }
  // An empty content_type sends no Content-Type header at all, which the 415 case with "" relies
  // on.
  static test::HttpResponse post_json(const std::string& target, const std::string& body,
                                      const std::string& content_type = "application/json") {
    test::Headers h;
    if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
    return test::http_request(port(), "POST", target, h, body);
  }
  test::TestDevice device;
};

const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST_F(RouterTest, HealthAndUnknownPaths) {
  auto h = test::http_request(port(), "GET", "/healthz");
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.body, "ok");
  EXPECT_EQ(h.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(test::http_request(port(), "POST", "/healthz").status, 405u);
  // "/p/" "x" concatenates to "/p/x". These cases show that matching is case-sensitive and that a
  // trailing slash makes a different path; each one answers 404 with an empty body.
  for (const char* path : {"/", "/nope", "/healthz/", "/p/" "x", "/P/query", "/p/query/"}) {
    auto r = test::http_request(port(), "GET", path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, "") << path;
  }
}

TEST_F(RouterTest, UuidFormsAndPercentDecoding) {
  struct Case {
    std::string id;
    unsigned status;
  };
  // Braces, the urn:uuid: prefix, uppercase and missing hyphens are all accepted, and %7B/%7D are
  // decoded before parsing. The 400 rows are one hex digit short, not hex, and
  // underscore-separated.
  const Case cases[] = {
      {id, 200},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", 200},
      {"67e5504410b1426f9247bb680e5fe0c8", 200},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", 200},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", 200},
      {"%7B67e55044-10b1-426f-9247-bb680e5fe0c8%7D", 200},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", 400},
      {"not-a-uuid", 400},
      {"67e55044_10b1_426f_9247_bb680e5fe0c8", 400},
  };
  for (const auto& c : cases) {
    // a%20b%2Fc decodes to "a b/c". The encoded slash stays inside the one parameter instead of
    // splitting the path.
    auto r = device.send(port(), "GET", "/p/" + c.id + "/members/a%20b%2Fc");
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, id + "|a b/c|" + device.pubkey().substr(0, 4));
    }
  }
}

TEST_F(RouterTest, TextParameterRefusals) {
  struct Case {
    std::string text;
    unsigned status;
    std::string body;  // for 200, the decoded text
  };
  // A bare "100%" passes through undecoded, while bytes that decode to invalid UTF-8 or to NUL are
  // refused with the messages shown.
  const Case cases[] = {
      {"%C3%A9t%C3%A9", 200, "\xC3\xA9t\xC3\xA9"},
      {"100%", 200, "100%"},
      {"%FF", 400, "Invalid URL: path parameter is not valid UTF-8"},
      {"a%00b", 400, "Invalid URL: path parameter contains a NUL character"},
      {"%00", 400, "Invalid URL: path parameter contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto r = device.send(port(), "GET", "/p/" + id + "/members/" + c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.body, c.status == 200 ? id + "|" + c.body + "|" + device.pubkey().substr(0, 4) : c.body) << c.text;
  }
}

TEST_F(RouterTest, LiteralSegmentOutranksParameter) {
  EXPECT_EQ(device.send(port(), "GET", "/p/" + id + "/members/my-key").body, "literal");
  EXPECT_EQ(device.send(port(), "GET", "/p/" + id + "/members/my-keys").body,
            id + "|my-keys|" + device.pubkey().substr(0, 4));
}

TEST_F(RouterTest, SignedPathChecksSignatureBeforeMethodAndParameters) {
  // Unsigned: the layer refuses first, even for an unserved method or a bad id.
  EXPECT_EQ(test::http_request(port(), "PUT", "/p/" + id + "/members/x").body, "missing X-Device-Pubkey");
  // The bad id would otherwise answer 400, so this shows the signature check runs before parameter
  // parsing.
  EXPECT_EQ(test::http_request(port(), "GET", "/p/bad/members/x").body, "missing X-Device-Pubkey");
  auto signed_put = device.send(port(), "PUT", "/p/" + id + "/members/x");
  // Once signed, an unserved method gets 405 with an empty body.
  EXPECT_EQ(signed_put.status, 405u);
  EXPECT_EQ(signed_put.body, "");
}

TEST_F(RouterTest, JsonBodyRefusalsInOrder) {
  const std::string target = "/p/" + id + "/body";
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string answer;  // checked when not empty
  };
  // The rows fix the order of checks: content type first (415), then JSON syntax (400), then shape
  // (422). The type match ignores case, allows parameters and a +json suffix, and rejects
  // application/jsonx. Duplicate keys, null, strings, fractions, exponents and values outside
  // int32 are refused. -2147483648, the int32 minimum, is accepted.
  const Case cases[] = {
      {R"({"n":1})", "application/json", 200, R"({"n":1,"s":"d"})"},
      {R"({"n":1})", "application/json; charset=utf-8", 200, ""},
      {R"({"n":1})", "Application/JSON", 200, ""},
      {R"({"n":1})", "application/vnd.tessaran+json", 200, ""},
      {R"({"n":1,"s":"x","extra":[1,2]})", "application/json", 200, R"({"n":1,"s":"x"})"},
      {R"([5])", "application/json", 200, R"({"n":5,"s":"d"})"},
      {R"([5,"y"])", "application/json", 200, R"({"n":5,"s":"y"})"},
      {R"({"n":1})", "text/plain", 415, ""},
      {R"({"n":1})", "", 415, ""},
      {R"({"n":1})", "application/jsonx", 415, ""},
      {"{broken", "text/plain", 415, ""},  // the content type is looked at first
      {"{broken", "application/json", 400, ""},
      {"", "application/json", 400, ""},
      {R"({"n":1} x)", "application/json", 400, ""},
      {R"({"n":1,"n":2})", "application/json", 422, ""},
      {R"({"s":"x"})", "application/json", 422, ""},
      {R"({"n":null})", "application/json", 422, ""},
      {R"({"n":"1"})", "application/json", 422, ""},
      {R"({"n":2.5})", "application/json", 422, ""},
      {R"({"n":1e2})", "application/json", 422, ""},
      {R"({"n":3000000000})", "application/json", 422, ""},
      {R"({"n":-2147483648})", "application/json", 200, ""},
      {R"([])", "application/json", 422, ""},
      {R"([1,"a",3])", "application/json", 422, ""},
      {R"("text")", "application/json", 422, ""},
  };
  for (const auto& c : cases) {
    auto r = post_json(target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body << " / " << c.content_type << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    // Every refusal is sent as plain UTF-8 text.
    if (r.status >= 400) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
  // A bad id is refused before the body is looked at.
  EXPECT_EQ(post_json("/p/nope/body", "{broken", "text/plain").status, 400u);
}

TEST_F(RouterTest, BodyLimitOnPublicRoutes) {
  // The limit is 2097152 bytes. 2097144 spaces plus the 7-byte {"n":1} make 2097151, and the
  // resize pads this to exactly 2097152, which is accepted. One more space gives 413.
  std::string big(2097152 - 8, ' ');
  std::string body = R"({"n":1})" + big;
  body.resize(2097152, ' ');
  EXPECT_EQ(post_json("/p/" + id + "/body", body).status, 200u);
  body += ' ';
  EXPECT_EQ(post_json("/p/" + id + "/body", body).status, 413u);
  // The raw route enforces the same limit: 2097152 bytes are counted, and 2097153 bytes are
  // refused.
  EXPECT_EQ(test::http_request(port(), "POST", "/p/raw", {}, std::string(2097152, 'x')).body, "2097152");
  EXPECT_EQ(test::http_request(port(), "POST", "/p/raw", {}, std::string(2097153, 'x')).status, 413u);
}

TEST_F(RouterTest, OptionalBodyThatFailsIsAbsent) {
  const std::string target = "/p/" + id + "/optional";
  EXPECT_EQ(device.send(port(), "POST", target, R"({"n":7})").body, "present 7");
  // None of these calls is an error; each failure reaches the handler as an absent value.
  EXPECT_EQ(device.send(port(), "POST", target, "").body, "absent");
  EXPECT_EQ(device.send(port(), "POST", target, "{broken").body, "absent");
  EXPECT_EQ(device.send(port(), "POST", target, R"({"n":"x"})").body, "absent");
  EXPECT_EQ(device.send(port(), "POST", target, R"({"n":7})", "text/plain").body, "absent");
}

TEST_F(RouterTest, QueryRecords) {
  struct Case {
    std::string target;
    unsigned status;
    std::string answer;
  };
  // "+" decodes to a space, and an unknown key x is ignored. A repeated key, or a value that
  // decodes to invalid UTF-8, answers 400.
  const Case cases[] = {
      {"/p/query", 200, "-,-"},
      {"/p/query?", 200, "-,-"},
      {"/p/query?since=5&x=1", 200, "5,-"},
      {"/p/query?since=a+b%21&other=", 200, "a b!,"},
      {"/p/query?since=1&since=2", 400, ""},
      {"/p/query?since=%FF", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = test::http_request(port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer) << c.target;
    }
  }
}

TEST_F(RouterTest, KeepAliveAndHttp10) {
  // Two pipelined requests on one connection, the second asking to close it. The two find calls
  // below require two separate status lines.
  std::string two = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto out = test::raw_exchange(port(), two);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'k') >= 2, true);
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 200 OK", out.find("HTTP/1.1 200 OK") + 1), std::string::npos);
  // An HTTP/1.0 request without a Host header is answered with a 1.0 status line and the body.
  auto ten = test::raw_exchange(port(), "GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ten.rfind("HTTP/1.0 200 OK", 0), 0u) << ten;
  EXPECT_NE(ten.find("\r\n\r\nok"), std::string::npos);
  // Bytes that do not parse get a 400 on that connection only; the next check confirms the server
  // still answers.
  auto garbage = test::raw_exchange(port(), "\x01\x02 nonsense\r\n\r\n");
  EXPECT_NE(garbage.find("400"), std::string::npos);
  // Still serving.
  EXPECT_EQ(test::http_request(port(), "GET", "/healthz").status, 200u);
}

// Hostile bytes on the socket end that connection only; the server keeps answering.
TEST_F(RouterTest, RandomRequestsNeverStopTheServer) {
  // A fixed seed makes the same 200 requests each run, so a failure can be reproduced.
  std::mt19937 rng(151226);
  const std::string pieces[] = {"GET ", "POST ", "/p/raw", "/healthz", " HTTP/1.1\r\n", "Content-Length: ",
                                "99999999999999999999", "Transfer-Encoding: chunked\r\n", "\r\n", "\r\n\r\n",
                                "Host: x\r\n", "X-Timestamp: 1\r\n", "ffffffff\r\n", "\x00\xff", ":", " "};
  for (int i = 0; i < 200; ++i) {
    std::string req;
    // Between 1 and 12 pieces; half the time a tail of up to 299 copies of one random byte
    // follows.
    const int parts = 1 + static_cast<int>(rng() % 12);
    for (int j = 0; j < parts; ++j) req += pieces[rng() % std::size(pieces)];
    if (rng() % 2) req += std::string(rng() % 300, static_cast<char>(rng()));
    test::raw_exchange(port(), req, 50);
  }
  EXPECT_EQ(test::http_request(port(), "GET", "/healthz").body, "ok");
}

// A public route has no verified device to hand out, so such a row does not compile.
static_assert(routes::public_handler<decltype(&probe::body)>);
// body and raw take no VerifiedDevice; ids and optional do, so they fail the concept.
static_assert(routes::public_handler<decltype(&probe::raw)>);
static_assert(!routes::public_handler<decltype(&probe::ids)>);
static_assert(!routes::public_handler<decltype(&probe::optional)>);

// A route's path parameters must match, in count, the handler's path inputs (its Uuid and
// std::string parameters). A mismatch throws RouteError naming the method, the path and both
// counts. For example, literal takes one Uuid, so the two-parameter path gives "2 parameters ... 1
// path input".
TEST(RouteRows, PathParametersMustMatchTheHandlersPathInputs) {
  struct Case {
    std::function<void(routes::Router&)> add;
    std::string error;  // empty: the row is accepted
  };
  const Case cases[] = {
      {[](routes::Router& r) { r.signed_route<probe::ids>("GET", "/p/:id/members/:text"); }, ""},
      {[](routes::Router& r) { r.public_route<probe::body>("POST", "/p/:id/body"); }, ""},
      {[](routes::Router& r) { r.signed_route<probe::literal>("GET", "/p/:id/members/:text"); },
       "route GET /p/:id/members/:text: the path has 2 parameters but the handler takes 1 path input"},
      {[](routes::Router& r) { r.signed_route<probe::ids>("GET", "/p/:id"); },
       "route GET /p/:id: the path has 1 parameter but the handler takes 2 path inputs"},
      {[](routes::Router& r) { r.public_route<probe::body>("POST", "/p/body"); },
       "route POST /p/body: the path has 0 parameters but the handler takes 1 path input"},
      {[](routes::Router& r) { r.public_route<probe::query>("GET", "/p/:id/query"); },
       "route GET /p/:id/query: the path has 1 parameter but the handler takes 0 path inputs"},
  };
  // Default services are enough here because the check happens when the row is added, not on
  // dispatch.
  const routes::Services services;
  for (const auto& c : cases) {
    // A fresh router for each case, so that an accepted row cannot affect the next one.
    routes::Router router(services);
    try {
      c.add(router);
      EXPECT_EQ(c.error, "") << "accepted";
    } catch (const routes::RouteError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(RouteRows, TheServersTablePassesTheChecks) {
  const routes::Services services;
  // routes::build is the server's own table; every row in it must pass the same checks.
  EXPECT_NO_THROW(routes::build(services));
}

TEST_F(RouterTest, HandlersReceiveTheSharedServices) {
  auto r = test::http_request(port(), "GET", "/p/services");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, server().config().bind_addr + "|1|0");
}

// A service left unset surfaces as a 500 "internal error" answer from dispatch rather than a
// failure during setup or routing.
TEST(RouteRows, AServiceMainLeftUnsetIsAnInternalError) {
  const routes::Services none;
  auto router = probe::build(none);
  http::Request req;
  req.method = "GET";
  req.target = "/p/services";
  boost::asio::io_context io;
  // use_future lets get() collect the answer after io.run() has finished the coroutine.
  auto answer = boost::asio::co_spawn(io, router->dispatch(req), boost::asio::use_future);
  io.run();
  const auto response = answer.get();
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "internal error");
}
