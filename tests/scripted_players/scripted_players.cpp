/*
 * Provides player plugins whose entry points answer as told beforehand and log the calls they get.
 * The plain functions in the descriptor find their script object, through a slot number for query
 * and open and through the instance record for the rest, and pass the call to its do_ method. That
 * method picks the answer under mu_, lets the lock go, and appends to the log through record(),
 * which wakes wait_until(). Answers are set up from outside through the queue, set and on_query
 * methods. Two helpers at the end write a buffer entry and build a plugin's id text.
 */
#include "tests/scripted_players/scripted_players.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zel_util/zel_buffer.h"
#include "zel_util/zel_mem.h"

namespace scripted {

namespace {

// query and open of a registered plugin get no instance, so each live script owns one
// slot of entry points that know which script they belong to.
constexpr int max_slots = 16;
// input_fns must have an input_k instantiation for each index below this; raising the number alone
// would leave null entries at the end of that table.
constexpr int max_inputs = 4;
std::mutex slots_mu;
// A null entry marks a free slot. Claiming and releasing happen under slots_mu.
scripted_player* slots[max_slots];

// This is what an instance pointer handed out by do_open points to. The owner comes from here, so
// input, close and the other instance calls need no slot.
struct instance_record {
    scripted_player* owner;
    ov_output_list* outputs;
};

// Null gives null, which the callers turn into OV_INVALID_PARAMS. Any other pointer is read as an
// instance_record, so it must come from do_open and not be closed yet.
scripted_player* owner_of(void* instance)
{
    return instance ? static_cast<instance_record*>(instance)->owner : nullptr;
}

// N is fixed at compile time, which gives each slot a function address of its own: slot_query<3>
// asks whichever script holds slots[3]. The instance may be null here, so it can't be used to find
// the script.
template <int N>
char* slot_query(void* instance, const char* format, int* input_index)
{
    return slots[N]->do_query(instance, format, input_index);
}

template <int N>
int slot_open(const char* format, const char* options, void** instance)
{
    return slots[N]->do_open(format, options, instance);
}

// K is the input's index, which the plugin signature does not carry; it reaches the log as
// call.input.
template <int K>
int input_k(void* instance, const uint8_t* data, int length, int64_t ts, const char* mdata,
            int type)
{
    scripted_player* p = owner_of(instance);
    return p ? p->do_input(K, instance, data, length, ts, mdata, type) : OV_INVALID_PARAMS;
}

int any_close(void* instance)
{
    scripted_player* p = owner_of(instance);
    return p ? p->do_close(instance) : OV_INVALID_PARAMS;
}

int any_clear_data(void* instance)
{
    scripted_player* p = owner_of(instance);
    return p ? p->do_clear_data(instance) : OV_INVALID_PARAMS;
}

int any_set_output(void* instance, ov_output_list* outputs)
{
    scripted_player* p = owner_of(instance);
    return p ? p->do_set_output(instance, outputs) : OV_INVALID_PARAMS;
}

int any_get_param(void* instance, const char* name, void* value, int* size)
{
    scripted_player* p = owner_of(instance);
    return p ? p->do_get_param(instance, name, value, size) : OV_INVALID_PARAMS;
}

int any_set_param(void* instance, const char* name, const void* value, int size)
{
    scripted_player* p = owner_of(instance);
    return p ? p->do_set_param(instance, name, value, size) : OV_INVALID_PARAMS;
}

// Expands the index list into two parallel arrays, so that query[i] and open[i] serve slot i. The
// list in slots_fns has to run from 0 to max_slots - 1, or a claimed slot would index past the
// arrays.
template <int... N>
struct slot_table {
    static constexpr char* (*query[])(void*, const char*, int*) = {slot_query<N>...};
    static constexpr int (*open[])(const char*, const char*, void**) = {slot_open<N>...};
};
using slots_fns = slot_table<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>;
const ov_input_fn input_fns[max_inputs] = {input_k<0>, input_k<1>, input_k<2>, input_k<3>};

// The copy comes from zel_malloc and includes the terminator, so a three-character text takes 4
// bytes. Gives null when the allocation fails.
char* zel_text(const char* s)
{
    size_t n = strlen(s) + 1;
    char* d = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n)));
    if (d) memcpy(d, s, n);
    return d;
}

} // namespace

// Takes the lowest free slot, so the slot of a destroyed script is used again. The input count is
// checked before a slot is claimed, so that throw leaves the table as it was.
scripted_player::scripted_player(std::string name, std::string pclass, int n_inputs)
    : name_(std::move(name)), pclass_(std::move(pclass)), n_inputs_(n_inputs), slot_(-1)
{
    if (n_inputs < 0 || n_inputs > max_inputs)
        throw std::invalid_argument("scripted_player: 0 to 4 inputs");
    std::lock_guard<std::mutex> lock(slots_mu);
    for (int i = 0; i < max_slots; i++) {
        if (!slots[i]) {
            slots[i] = this;
            slot_ = i;
            break;
        }
    }
    // No destructor runs after a throw from here, so the -1 in slot_ is never used as an index.
    if (slot_ < 0) throw std::runtime_error("scripted_player: too many live scripts");
    input_fns_.assign(input_fns, input_fns + n_inputs_);
}

// Frees the slot for a later script and deletes the records of instances that were not closed.
// Instance pointers still held elsewhere dangle from then on.
scripted_player::~scripted_player()
{
    std::lock_guard<std::mutex> lock(slots_mu);
    slots[slot_] = nullptr;
    for (void* inst : live_) delete static_cast<instance_record*>(inst);
}

// The result points into this object: its strings, its input table and desc_ itself. It is valid
// only while the script lives, and a second call refills the same struct. The has_ flags are read
// now, so changing them later does not alter a descriptor that was already copied.
const ov_player_plugin* scripted_player::descriptor()
{
    desc_ = {};
    desc_.name = name_.c_str();
    desc_.pclass = pclass_.c_str();
    desc_.open = slots_fns::open[slot_];
    desc_.close = any_close;
    desc_.query = slots_fns::query[slot_];
    desc_.clear_data = has_clear_data_ ? any_clear_data : nullptr;
    desc_.input = input_fns_.empty() ? nullptr : input_fns_.data();
    desc_.set_output = any_set_output;
    desc_.get_param = has_get_param_ ? any_get_param : nullptr;
    desc_.set_param = any_set_param;
    desc_.n_inputs = static_cast<uint32_t>(n_inputs_);
    return &desc_;
}

// Rules are tried in the order they were added and the first match decides, so a narrow rule has
// to be added before a broad one.
void scripted_player::on_query(const query_rule& rule)
{
    std::lock_guard<std::mutex> lock(mu_);
    rules_.push_back(rule);
}

// One result is used up per open, oldest first; with none left, open answers 0.
void scripted_player::queue_open(int result)
{
    std::lock_guard<std::mutex> lock(mu_);
    open_results_.push_back(result);
}

// Appends to what is still waiting: {1, 2} followed by {3} answers 1, 2, 3. Waiting answers come
// before forwarding and the default, but a handler leaves them untouched.
void scripted_player::queue_inputs(std::vector<int> answers)
{
    std::lock_guard<std::mutex> lock(mu_);
    input_answers_.insert(input_answers_.end(), answers.begin(), answers.end());
}

void scripted_player::set_default_answer(int answer)
{
    std::lock_guard<std::mutex> lock(mu_);
    default_answer_ = answer;
}

// The handler overrides the other ways of answering an input; an empty function removes it again.
void scripted_player::set_input_handler(std::function<int(const call&)> handler)
{
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(handler);
}

void scripted_player::forward_inputs(bool on)
{
    std::lock_guard<std::mutex> lock(mu_);
    forward_ = on;
}

void scripted_player::set_clear_data_answer(int answer)
{
    std::lock_guard<std::mutex> lock(mu_);
    clear_answer_ = answer;
}

void scripted_player::set_param_answer(int answer)
{
    std::lock_guard<std::mutex> lock(mu_);
    set_param_answer_ = answer;
}

// Lookup stops at the first entry with the name, so an earlier entry keeps precedence over a later
// one. The bytes are handed out only when answer is 0.
void scripted_player::set_get_param(const std::string& name, std::vector<uint8_t> bytes, int answer)
{
    std::lock_guard<std::mutex> lock(mu_);
    params_.push_back({name, std::move(bytes), answer});
}

// Returns a copy, so the caller can walk it while other threads keep adding calls.
std::vector<call> scripted_player::calls() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

std::vector<call> scripted_player::calls_of(const std::string& op) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<call> out;
    for (const call& c : calls_)
        if (c.op == op) out.push_back(c);
    return out;
}

void scripted_player::clear_calls()
{
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
}

int scripted_player::live_instances() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(live_.size());
}

std::vector<void*> scripted_player::instances() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return live_;
}

// The predicate runs with mu_ held and must work on the list it is given; calling calls() or
// another locking method from it would deadlock. It is tested before the first wait, so calls
// already logged count. Returns false if it still fails when the bound is up.
bool scripted_player::wait_until(const std::function<bool(const std::vector<call>&)>& pred,
                                 std::chrono::milliseconds bound) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return pred(calls_); });
}

// Takes mu_ itself, so callers must have released it first.
void scripted_player::record(call c)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(std::move(c));
    }
    changed_.notify_all();
}

char* scripted_player::do_query(void* instance, const char* format, int* input_index)
{
    const char* answer = nullptr;
    int index = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const query_rule& r : rules_) {
            if (r.when == query_rule::registered_only && instance) continue;
            if (r.when == query_rule::instance_only && !instance) continue;
            // A null format matches no rule, while an empty needle matches any other format.
            if (!format || !strstr(format, r.needle.c_str())) continue;
            // A rule with a null answer still ends the search, so it can refuse a format that a
            // later rule would accept.
            answer = r.answer;
            index = r.input_index;
            break;
        }
    }
    call c;
    c.op = "query";
    c.instance = instance;
    c.text = format ? format : "";
    c.answer = answer ? 1 : 0;
    record(c);
    if (!answer) return nullptr;
    // The index is written only along with an answer; a refused query leaves the caller's value
    // alone.
    if (input_index) *input_index = index;
    return zel_text(answer);
}

int scripted_player::do_open(const char* format, const char* options, void** instance)
{
    int rv = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!open_results_.empty()) {
            rv = open_results_.front();
            open_results_.pop_front();
        }
    }
    // A new record is made only on success and when the caller passes no instance. Opening again
    // with an existing instance keeps it, and a failed open leaves *instance unchanged.
    if (rv == 0 && !*instance) {
        auto* rec = new instance_record{this, nullptr};
        std::lock_guard<std::mutex> lock(mu_);
        live_.push_back(rec);
        *instance = rec;
    }
    call c;
    c.op = "open";
    c.instance = *instance;
    c.text = format ? format : "";
    c.answer = rv;
    record(c);
    return rv;
}

int scripted_player::do_close(void* instance)
{
    call c;
    c.op = "close";
    c.instance = instance;
    record(c);
    std::lock_guard<std::mutex> lock(mu_);
    // Only a pointer found in live_ is deleted, and it leaves the list at the same time so the
    // destructor won't delete it again.
    auto it = std::find(live_.begin(), live_.end(), instance);
    if (it != live_.end()) {
        live_.erase(it);
        delete static_cast<instance_record*>(instance);
    }
    return 0;
}

int scripted_player::do_clear_data(void* instance)
{
    int rv;
    {
        std::lock_guard<std::mutex> lock(mu_);
        rv = clear_answer_;
    }
    call c;
    c.op = "clear_data";
    c.instance = instance;
    c.answer = rv;
    record(c);
    return rv;
}

// The answer comes from the first of these that applies: the handler, a queued answer, the default
// when forwarding is off, or the outputs. With 5 queued and forwarding on, the first input returns
// 5 without reaching the outputs and the next one is forwarded.
int scripted_player::do_input(int k, void* instance, const uint8_t* data, int length, int64_t ts,
                              const char* mdata, int type)
{
    call c;
    c.op = "input";
    c.instance = instance;
    c.input = k;
    c.type = type;
    // Kept apart from the bytes so that a null pointer and an empty buffer differ in the log; size
    // keeps the length as passed in either case.
    c.has_data = data != nullptr;
    if (data && length > 0) c.data.assign(data, data + length);
    c.timestamp = ts;
    c.has_mdata = mdata != nullptr;
    if (mdata) c.mdata = mdata;
    c.size = length;

    int rv = 0;
    bool decided = false;
    std::function<int(const call&)> handler;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Copied so that it can run without mu_, which lets the handler call this script's own
        // methods and lets another thread replace it meanwhile.
        handler = handler_;
        if (!handler && !input_answers_.empty()) {
            rv = input_answers_.front();
            input_answers_.pop_front();
            decided = true;
        } else if (!handler && !forward_) {
            rv = default_answer_;
            decided = true;
        }
    }
    if (handler) {
        rv = handler(c);
    } else if (!decided) {
        ov_output_list* outputs = static_cast<instance_record*>(instance)->outputs;
        rv = 0;
        // Every output gets the data, even after one fails, and the last one's answer is returned:
        // answers of 3 and then 0 give 0. Without outputs the result is 0.
        for (ov_output_node* o = outputs ? outputs->head : nullptr; o; o = o->next)
            rv = o->pp_out.input(o->pp_out.instance, data, length, ts, mdata, type);
    }
    c.answer = rv;
    // Logged only once the answer is known, so calls made by the handler or by the outputs during
    // this input come earlier in the log.
    record(c);
    return rv;
}

int scripted_player::do_set_output(void* instance, ov_output_list* outputs)
{
    // Keeps the pointer, not a copy, so the list must outlive the forwarding and later changes to
    // it take effect.
    static_cast<instance_record*>(instance)->outputs = outputs;
    call c;
    c.op = "set_output";
    c.instance = instance;
    record(c);
    return 0;
}

int scripted_player::do_get_param(void* instance, const char* name, void* value, int* size)
{
    int rv = OV_INVALID_PARAMS;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const param_answer& p : params_) {
            if (p.name != name) continue;
            rv = p.answer;
            if (rv == 0) {
                // A buffer that is too small gets nothing: 8 bytes stored and *size of 4 gives
                // OV_INVALID_PARAMS. A larger one is filled only in part, and *size is not
                // updated.
                if (!size || *size < static_cast<int>(p.bytes.size()) || !value)
                    rv = OV_INVALID_PARAMS;
                else
                    memcpy(value, p.bytes.data(), p.bytes.size());
            }
            break;
        }
    }
    call c;
    c.op = "get_param";
    c.instance = instance;
    c.text = name ? name : "";
    // The log has the caller's size, or -1 for a null pointer.
    c.size = size ? *size : -1;
    c.answer = rv;
    record(c);
    return rv;
}

int scripted_player::do_set_param(void* instance, const char* name, const void* value, int size)
{
    int rv;
    {
        std::lock_guard<std::mutex> lock(mu_);
        rv = set_param_answer_;
    }
    call c;
    c.op = "set_param";
    c.instance = instance;
    c.text = name ? name : "";
    c.size = size;
    if (value && size > 0) {
        const auto* b = static_cast<const uint8_t*>(value);
        c.data.assign(b, b + size);
        c.has_data = true;
    }
    c.answer = rv;
    record(c);
    return rv;
}

// Reserves, fills and commits a single entry. With 5 bytes of mdata and a 100-byte payload, msize
// is OV_ENTRY_HEADER_SIZE + 5 and size is 100. Both must be set before the write buffer is
// requested, and if that request fails its error is returned with nothing committed.
int write_entry(zel_buffer* buf, int index, uint8_t info, int64_t timestamp,
                const std::string& mdata, const std::vector<uint8_t>& payload)
{
    zel_buffer_entry e = {};
    e.msize = OV_ENTRY_HEADER_SIZE + static_cast<int32_t>(mdata.size());
    e.size = static_cast<int32_t>(payload.size());
    int rv = zel_buffer_get_write_buffer(buf, index, &e);
    if (rv != 0) return rv;
    write_entry_header(e.meta_data, info, timestamp, reinterpret_cast<const uint8_t*>(mdata.data()),
                       static_cast<uint32_t>(mdata.size()));
    if (!payload.empty()) memcpy(e.data, payload.data(), payload.size());
    return zel_buffer_commit(buf, index, &e, 1);
}

// Gives the name followed by the instance address in brackets, in the platform's %p format.
std::string plugin_id(const std::string& name, void* instance)
{
    char addr[64];
    snprintf(addr, sizeof(addr), "%p", instance);
    return name + "[" + addr + "]";
}

} // namespace scripted
