// Shared pieces of the check-in and event reporter tests: a capture of the
// levelled logger's lines and the decoding of gzip-compressed request bodies.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/bytes.h"
#include "log/log.h"

namespace qv::testsupport {

// While alive, the process-wide logger writes to memory at level DEBUG.
// Lines read "LEVEL message": "INFO checkin OK", "WARN checkin failed: x".
class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<Lines>()) {
    oldLevel_ = log::GetLevel();
    log::SetLevel(log::kDebug);
    log::Writer().SetDestination(std::make_unique<Dest>(lines_), 0);
  }
  ~LogCapture() {
    log::Writer().SetDestination(log::FdDestination(STDERR_FILENO),
                                 log::LineWriter::kDate | log::LineWriter::kTime);
    log::SetLevel(oldLevel_);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(lines_->mu);
    return lines_->lines;
  }
  // The lines of one level ("INFO", "WARN", "DEBUG"), messages only.
  std::vector<std::string> at(std::string_view level) const {
    std::vector<std::string> out;
    std::string prefix = std::string(level) + " ";
    for (const std::string& l : lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> l(lines_->mu);
    lines_->lines.clear();
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  class Dest : public log::Destination {
   public:
    explicit Dest(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
    Status Write(std::string_view line) override {
      // "[INFO] pid[123] text\n" -> "INFO text"
      static const std::regex kLine(R"(^\[([A-Z]+)\] (?:pid\[\d+\] )?([\s\S]*?)\n?$)");
      std::string s(line);
      std::smatch m;
      if (std::regex_match(s, m, kLine)) s = m[1].str() + " " + m[2].str();
      std::lock_guard<std::mutex> l(lines_->mu);
      lines_->lines.push_back(s);
      return Status();
    }

   private:
    std::shared_ptr<Lines> lines_;
  };
  std::shared_ptr<Lines> lines_;
  int oldLevel_;
};

// The content of a gzip body; "" and a failed expectation when it does not
// decode whole.
inline std::string Gunzip(std::string_view data) {
  std::string out;
  if (Status st = codec::Gunzip(data, SIZE_MAX, &out); !st.ok()) {
    ADD_FAILURE() << "not a whole gzip body: " << st.message();
    return "";
  }
  return out;
}

}  // namespace qv::testsupport
