// Player plugins for tests: a decoder or renderer whose answers the test sets and which
// records every call it receives. A scripted_player hands out an ov_player_plugin
// descriptor to register; its slots may be called from any thread (calls are recorded
// under a lock, and wait_until lets a test wait for a call with a bound).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvana/plugin_common.h"

struct zel_buffer;

namespace scripted {

// One call a scripted plugin received.
struct call {
    std::string op;           // "query", "open", "close", "input", "clear_data",
                              // "set_output", "get_param", "set_param"
    void* instance = nullptr; // the instance (NULL for a query of the registered plugin)
    std::string text;         // data format of query/open, parameter name of get/set_param
    int input = -1;           // which input of "input"
    int type = -1;            // input type
    bool has_data = false;
    std::vector<uint8_t> data; // the bytes offered to "input"
    int64_t timestamp = 0;
    bool has_mdata = false;
    std::string mdata;
    int size = 0;   // size of set_param/get_param
    int answer = 0; // what the plugin answered (query: 1 taken, 0 refused)
};

// What query answers for a format that contains `needle`.
struct query_rule {
    std::string needle;
    const char* answer; // NULL: refuse; OV_QUERY_RENDERS or a further data format
    int input_index = 0;
    enum asked { any, registered_only, instance_only } when = any;
};

class scripted_player {
public:
    scripted_player(std::string name, std::string pclass, int n_inputs = 1);
    ~scripted_player();
    scripted_player(const scripted_player&) = delete;
    scripted_player& operator=(const scripted_player&) = delete;

    // The descriptor to register (valid while this object lives). Slots left out by
    // without_clear_data() / without_get_param() are NULL in it.
    const ov_player_plugin* descriptor();
    void without_clear_data() { has_clear_data_ = false; }
    void without_get_param() { has_get_param_ = false; }

    // Rules are tried in the order given; no matching rule refuses.
    void on_query(const query_rule& rule);
    // Results of the next opens, in order; 0 once they are used up.
    void queue_open(int result);

    // Answers of the next input calls (any input, any instance), in order; once used up
    // every input answers `default_answer` (0 unless set).
    void queue_inputs(std::vector<int> answers);
    void set_default_answer(int answer);
    // When set, decides every input answer instead of the queue.
    void set_input_handler(std::function<int(const call&)> handler);
    // A decoder that forwards: each input is passed, unchanged, to every output node the
    // instance was given with set_output, and the last answer is returned (unless a queued
    // answer or the handler says otherwise).
    void forward_inputs(bool on);

    void set_clear_data_answer(int answer);
    void set_param_answer(int answer);
    // get_param of `name` answers `bytes` (which must fit the asker's size).
    void set_get_param(const std::string& name, std::vector<uint8_t> bytes, int answer = 0);

    std::vector<call> calls() const;
    std::vector<call> calls_of(const std::string& op) const;
    std::vector<call> inputs() const { return calls_of("input"); }
    void clear_calls();
    int live_instances() const;
    std::vector<void*> instances() const;
    // Waits until pred(calls) holds or the bound passes; true when it holds.
    bool wait_until(const std::function<bool(const std::vector<call>&)>& pred,
                    std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // Slot bodies (used by the C entry points).
    char* do_query(void* instance, const char* format, int* input_index);
    int do_open(const char* format, const char* options, void** instance);
    int do_close(void* instance);
    int do_clear_data(void* instance);
    int do_input(int k, void* instance, const uint8_t* data, int length, int64_t ts,
                 const char* mdata, int type);
    int do_set_output(void* instance, ov_output_list* outputs);
    int do_get_param(void* instance, const char* name, void* value, int* size);
    int do_set_param(void* instance, const char* name, const void* value, int size);

private:
    void record(call c);

    std::string name_, pclass_;
    int n_inputs_;
    int slot_;
    bool has_clear_data_ = true, has_get_param_ = true, forward_ = false;
    ov_player_plugin desc_{};
    std::vector<ov_input_fn> input_fns_;
    std::vector<query_rule> rules_;
    std::deque<int> open_results_, input_answers_;
    int default_answer_ = 0, clear_answer_ = 0, set_param_answer_ = 0;
    std::function<int(const call&)> handler_;
    struct param_answer {
        std::string name;
        std::vector<uint8_t> bytes;
        int answer;
    };
    std::vector<param_answer> params_;
    std::vector<void*> live_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::vector<call> calls_;
};

// Writes one complete entry (header with info, timestamp and header data, then payload)
// into stream `index`. The zel_buffer result.
int write_entry(zel_buffer* buf, int index, uint8_t info, int64_t timestamp,
                const std::string& mdata, const std::vector<uint8_t>& payload);
// The id ovplayer uses for an instance of a plugin: "name[%p]".
std::string plugin_id(const std::string& name, void* instance);

} // namespace scripted
