// tests/support/scripted_server.h: a real HTTP server on 127.0.0.1 for tests of the exchange
// client and of whole runs. It answers from a script of replies or from a handler, and records
// every request it receives and the connection it came on.
//
//   ScriptedServer server({{503, "<html>busy</html>"}, {200, R"({"code":"0","data":[]})"}});
//   HttpClient client(server.base(), 2s, recordPauses);
//   ... server.requests()[1].Query == "instId=BTC-USDT-SWAP&bar=1m&limit=300"
//
// The port is chosen by the system; the server is listening when the constructor returns and is
// stopped by the destructor. Every method is safe to call while requests are in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace vantrel {

// One answer. Content-Type defaults to JSON, which the server compresses when the client
// accepts gzip; give another type to send Body bytes exactly as they are.
struct Reply {
  int Status = 200;
  std::string Body{};
  // Waited before answering, to outlast a client's time-out; cut short when the server stops.
  std::chrono::milliseconds Delay{0};
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string ContentType = "application/json";
  // Only the first CutAfter bytes of Body go out, then the connection drops after StallAtCut
  // (cut short when the server stops); the announced length stays Body's.
  size_t CutAfter = SIZE_MAX;
  std::chrono::milliseconds StallAtCut{0};
};

// One request as received.
struct RecordedRequest {
  std::string Method;
  std::string Path;    // without the query
  std::string Query;   // the raw query string after '?', as sent (still percent-encoded)
  std::string Target;  // the raw request target: path and query
  std::multimap<std::string, std::string> Headers;  // names as sent
  size_t Connection = 0;  // 0 for the first TCP connection seen, 1 for the next, ...
  std::string header(const std::string& name) const;  // "" when absent; any letter case
};

class ScriptedServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Replays script in order, one reply per request of any method and path; when it runs out
  // the last reply is repeated (an empty script answers 404).
  explicit ScriptedServer(std::vector<Reply> script);
  // Answers every request with handler's reply; the handler may run on several threads at once
  // when requests overlap.
  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the origin to hand to a client.
  std::string base() const;
  // base() followed by path, which may carry a query.
  std::string url(std::string_view path) const;

  // Requests received so far, in the order they arrived.
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Distinct TCP connections seen so far.
  size_t connectionCount() const;

 private:
  void start();
  Reply nextScripted();

  std::vector<Reply> script_;
  size_t nextReply_ = 0;
  Handler handler_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, size_t> connections_;
};

// A loopback port bound and never listened on, for as long as the object lives: connections to
// it are refused, and no other process can take it meanwhile, as it could a port just released.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vantrel
