// The HTTP side: the page, the JSON API over the queue, the live feed (server-sent events),
// and the checks every request passes.
#pragma once

#include <memory>
#include <string>

#include "convert_adapter.h"
#include "job_queue.h"
#include "media_folders.h"
#include "queue_store.h"

namespace tolva_web {

struct ServerSettings {
    std::string bind = "127.0.0.1";
    int port = 8642;  // 0: any free port
    std::string token;
};

class WebServer {
  public:
    WebServer(ServerSettings settings, MediaFolders& folders, QueueStore& store,
              Converter& converter, JobQueue& queue);
    ~WebServer();
    // Binds; the port it got, or -1.
    int Bind();
    // Serves until Stop.
    void Serve();
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// Whether address is a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopback(const std::string& address);

}  // namespace tolva_web
