// tests/support/scripted_server.cpp: the scripted HTTP server on cpp-httplib.
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

namespace vantrel {

// Serves canned or computed replies from a cpp-httplib server that listens on its own thread. Both
// constructors end in start(), which registers one routine for all paths, binds, and waits until
// the listener runs. That routine records the request, picks a reply from the script or the
// handler, waits out any delay, and sends the body whole or cut short. mu_ guards the records, the
// script position and stopped_; waits on stopping_ end early once the destructor sets stopped_.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : Headers) {
    const bool same = std::equal(key.begin(), key.end(), name.begin(), name.end(),
                                 [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    if (same) return value;
  }
  return "";
}

ScriptedServer::ScriptedServer(std::vector<Reply> script) : script_(std::move(script)) { start(); }

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) { start(); }

ScriptedServer::~ScriptedServer() {
  {
    // Set under the lock, so that a worker about to wait cannot test stopped_ and then miss the
    // notification. Waking the workers comes before the join, which would otherwise last as long
    // as their delays.
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ScriptedServer::url(std::string_view path) const { return base() + std::string(path); }

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t ScriptedServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

size_t ScriptedServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_.size();
}

// Called with mu_ held.
Reply ScriptedServer::nextScripted() {
  // Returning here also keeps script_.size() - 1 below from wrapping around.
  if (script_.empty()) return Reply{404, "", std::chrono::milliseconds(0), {}, "text/plain"};
  // With two replies, successive requests take indexes 0, 1, 1, 1 and so on.
  const Reply& r = script_[std::min(nextReply_, script_.size() - 1)];
  ++nextReply_;
  return r;
}

void ScriptedServer::start() {
  server_ = std::make_unique<httplib::Server>();
  // Keep connections open as long as a test goes on, so that reuse is what the client does.
  server_->set_keep_alive_max_count(1'000'000);
  // An idle connection holds a worker until it times out, and stop() waits for workers.
  server_->set_keep_alive_timeout(2);
  // Replies go out in several writes; without this each one waits for a delayed ACK.
  server_->set_tcp_nodelay(true);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.Method = req.method;
    r.Target = req.target;
    const size_t q = r.Target.find('?');
    r.Path = r.Target.substr(0, q);
    if (q != std::string::npos) r.Query = r.Target.substr(q + 1);
    for (const auto& [key, value] : req.headers) r.Headers.emplace(key, value);
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const std::string peer = req.remote_addr + ":" + std::to_string(req.remote_port);
      // The size is taken before the insertion, so a new peer gets the next number, and emplace
      // leaves a known peer its old one: peers A, B, A give 0, 1, 0.
      r.Connection = connections_.emplace(peer, connections_.size()).first->second;
      requests_.push_back(r);
      // Taken under the same lock as the record, so the n-th request in requests_ gets the n-th
      // reply.
      if (!handler_) reply = nextScripted();
    }
    // Called without mu_, so a handler may itself call requests() or requestCount(), which lock
    // it; its own request is already counted.
    if (handler_) reply = handler_(r);
    if (reply.Delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      stopping_.wait_for(lock, reply.Delay, [this] { return stopped_; });
    }
    res.status = reply.Status;
    for (const auto& [key, value] : reply.Headers) res.set_header(key, value);
    // The default CutAfter is SIZE_MAX, so ordinary replies go this way, as do empty bodies.
    if (reply.CutAfter >= reply.Body.size()) {
      res.set_content(reply.Body, reply.ContentType);
      return;
    }
    // The provider runs after this routine has returned and reply is gone, so the body needs
    // shared ownership.
    auto body = std::make_shared<std::string>(std::move(reply.Body));
    res.set_content_provider(body->size(), reply.ContentType,
                             [this, body, cut = reply.CutAfter, stall = reply.StallAtCut](
                                 size_t offset, size_t length, httplib::DataSink& sink) {
                               // httplib calls again with the offset moved on by what was written.
                               // For a 10-byte body cut at 4, the first call writes 4 bytes and
                               // the second, at offset 4, stalls and gives up.
                               if (offset < cut)
                                 return sink.write(body->data() + offset,
                                                   std::min(length, cut - offset));
                               std::unique_lock<std::mutex> lock(mu_);
                               stopping_.wait_for(lock, stall, [this] { return stopped_; });
                               return false;  // the connection drops here
                             });
  };
  const char* any = ".*";
  server_->Get(any, serve);
  server_->Post(any, serve);
  server_->Put(any, serve);
  server_->Patch(any, serve);
  server_->Delete(any, serve);
  server_->Options(any, serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("scripted server: cannot bind 127.0.0.1");
  // Tells the loop below that listening ended before the server was ever seen running; without it
  // the loop would not end.
  auto done = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, done] {
    server_->listen_after_bind();
    done->store(true);
  });
  while (!server_->is_running()) {
    if (done->load()) {
      // Destroying a joinable std::thread ends the program, and ~ScriptedServer does not run when
      // the constructor throws.
      thread_.join();
      throw std::runtime_error("scripted server: listening failed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  // The port stays zero, which asks the system for a free one; getsockname then reads back which
  // it gave.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace vantrel
