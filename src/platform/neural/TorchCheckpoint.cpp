/*
 * Reads PyTorch zip checkpoints into memory and hands out views of their tensors by name. Open
 * loads the file and passes it to FromBytes, whose Parse locates data.pkl in the archive and runs
 * it through a small pickle machine. That machine calls no Python: it builds plain values in which
 * storages are only named, not loaded. Parse then walks the resulting dict, copies the storages
 * its tensors name into _storages and records a bounds-checked view for each tensor in _tensors.
 * The views point into those buffers, so they are valid only while the checkpoint lives.
 */
#include "platform/neural/TorchCheckpoint.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <variant>

#include <zip.h>

namespace parlivo::platform::neural {
namespace {

// One value of the pickle machine. Containers are shared: the memo and the stack may hold
// the same dict while SETITEMS fills it.
struct Object;
using Ref = std::shared_ptr<Object>;
// Names a block of weights without holding it; Parse uses the key to find the archive entry under
// data/ and fetches the bytes later.
struct StorageRef {
    std::string key;
    DType type = DType::F32;
    std::int64_t elements = 0;
};
// Offset and strides count elements, not bytes; Parse multiplies the offset by the element size
// when it builds the view.
struct TensorRef {
    StorageRef storage;
    std::int64_t offset = 0;
    std::vector<std::int64_t> shape, stride;
};
struct Object {
    // Decides which of the fields below carry meaning; the rest keep their defaults. Bool has no
    // field of its own and uses integer.
    enum class Kind { None, Bool, Int, Float, String, Tuple, List, Dict, Global, Storage, Tensor } kind = Kind::None;
    std::int64_t integer = 0;
    double number = 0;
    std::string text;                       // String; Global: "module.name"
    std::vector<Ref> items;                 // Tuple, List
    std::vector<std::pair<Ref, Ref>> pairs; // Dict
    StorageRef storage;
    TensorRef tensor;
};

Ref Make(Object::Kind kind) {
    auto o = std::make_shared<Object>();
    o->kind = kind;
    return o;
}

// A stack machine over the pickle opcodes. Step handles one opcode, Run repeats it until STOP.
// Every malformed input ends in Fail, which throws, so the helpers need no error returns and Run
// turns the exception into text in one place. An instance reads its bytes once, since _at is not
// rewound.
class Unpickler {
public:
    explicit Unpickler(std::span<const std::uint8_t> bytes) : _bytes(bytes) {}

    // The top of the stack at STOP; null with the reason in error.
    Ref Run(std::string& error) {
        try {
            for (;;) {
                std::uint8_t op = Byte();
                if (op == '.') return Pop();
                Step(op);
            }
        } catch (const std::exception& e) {
            error = e.what();
            return nullptr;
        }
    }

private:
    [[noreturn]] static void Fail(const std::string& why) { throw std::runtime_error("data.pkl: " + why); }

    std::uint8_t Byte() {
        if (_at >= _bytes.size()) Fail("ends before STOP");
        return _bytes[_at++];
    }
    // Assembles a little-endian number from up to 8 bytes: 02 01 gives 0x0102, or 258.
    std::uint64_t Little(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) value |= std::uint64_t(Byte()) << (8 * i);
        return value;
    }
    std::string Bytes(std::uint64_t count) {
        // Compares with what is left instead of adding count to _at, because a huge count from the
        // file could wrap the sum around. The check also comes before the string is allocated.
        if (count > _bytes.size() - _at) Fail("a string runs past the end");
        std::string out(reinterpret_cast<const char*>(_bytes.data() + _at), count);
        _at += count;
        return out;
    }
    std::string Line() {
        std::string out;
        for (char c; (c = static_cast<char>(Byte())) != '\n';) out += c;
        return out;
    }
    Ref Pop() {
        // Values below the latest mark belong to an enclosing construct and may not be popped.
        // This keeps the stack at least as tall as every open mark, which PopToMark relies on when
        // it forms its range.
        if (_stack.empty() || (!_marks.empty() && _stack.size() <= _marks.back())) Fail("stack underflow");
        auto v = _stack.back();
        _stack.pop_back();
        return v;
    }
    Ref& Top() {
        if (_stack.empty()) Fail("stack underflow");
        return _stack.back();
    }
    // Takes everything pushed since the latest mark, in push order, and drops the mark with it.
    // With nothing pushed since, the result is empty, which is how an empty tuple or an empty
    // batch of items arrives.
    std::vector<Ref> PopToMark() {
        if (_marks.empty()) Fail("no mark");
        std::size_t mark = _marks.back();
        _marks.pop_back();
        std::vector<Ref> items(_stack.begin() + mark, _stack.end());
        _stack.resize(mark);
        return items;
    }
    void Push(Ref v) {
        if (_stack.size() > 1'000'000) Fail("stack too deep");
        _stack.push_back(std::move(v));
    }
    Ref Int(std::int64_t v) {
        auto o = Make(Object::Kind::Int);
        o->integer = v;
        return o;
    }
    Ref Tuple(std::vector<Ref> items) {
        auto o = Make(Object::Kind::Tuple);
        o->items = std::move(items);
        return o;
    }
    // Stores a reference to the top value and leaves it on the stack. A container memoized while
    // empty therefore shows its later items wherever it is recalled.
    void Memo(std::uint64_t index) {
        if (index > 10'000'000) Fail("memo index out of range");
        _memo[index] = Top();
    }
    Ref Recall(std::uint64_t index) {
        auto it = _memo.find(index);
        if (it == _memo.end()) Fail("memo entry " + std::to_string(index) + " missing");
        return it->second;
    }
    // Bool is accepted as 0 or 1, as Python treats it as an integer.
    static std::int64_t AsInt(const Ref& v) {
        if (!v || (v->kind != Object::Kind::Int && v->kind != Object::Kind::Bool)) Fail("a number was expected");
        return v->integer;
    }
    static std::vector<std::int64_t> AsInts(const Ref& v) {
        if (!v || v->kind != Object::Kind::Tuple) Fail("a tuple of sizes was expected");
        std::vector<std::int64_t> out;
        for (auto& item : v->items) out.push_back(AsInt(item));
        return out;
    }

    // The persistent id of a storage: ('storage', <torch.FloatStorage>, key, location, elements).
    Ref Storage(const Ref& id) {
        if (!id || id->kind != Object::Kind::Tuple || id->items.size() < 5 || id->items[0]->text != "storage" ||
            id->items[1]->kind != Object::Kind::Global || id->items[2]->kind != Object::Kind::String) {
            Fail("a persistent id that is not a storage");
        }
        static const std::map<std::string, DType> types{{"torch.FloatStorage", DType::F32},
                                                        {"torch.HalfStorage", DType::F16},
                                                        {"torch.BFloat16Storage", DType::BF16}};
        auto type = types.find(id->items[1]->text);
        if (type == types.end()) Fail("storage type " + id->items[1]->text + " is not supported");
        auto o = Make(Object::Kind::Storage);
        // The location in items[3], the device the weights were saved from, is ignored. The
        // element count is checked for sign here because Parse later converts it to unsigned.
        o->storage = {id->items[2]->text, type->second, AsInt(id->items[4])};
        if (o->storage.elements < 0) Fail("a storage of negative size");
        return o;
    }

    // The constructors a state dict uses; every other callable is refused.
    Ref Call(const Ref& callable, const Ref& args) {
        if (!callable || callable->kind != Object::Kind::Global) Fail("a call of something that is not a known constructor");
        if (!args || args->kind != Object::Kind::Tuple) Fail("call arguments are not a tuple");
        const auto& name = callable->text;
        const auto& a = args->items;
        if (name == "collections.OrderedDict") return Make(Object::Kind::Dict);
        // Both forms begin with storage, offset, sizes and strides; any further arguments, such as
        // the gradient flag, are ignored.
        if (name == "torch._utils._rebuild_tensor_v2" || name == "torch._utils._rebuild_tensor") {
            if (a.size() < 4 || a[0]->kind != Object::Kind::Storage) Fail("a tensor without its storage");
            auto o = Make(Object::Kind::Tensor);
            o->tensor = {a[0]->storage, AsInt(a[1]), AsInts(a[2]), AsInts(a[3])};
            return o;
        }
        // A parameter is a wrapper around a tensor, so the tensor itself takes its place and Parse
        // sees no difference.
        if (name == "torch._utils._rebuild_parameter") {
            if (a.empty() || a[0]->kind != Object::Kind::Tensor) Fail("a parameter without its tensor");
            return a[0];
        }
        Fail("refuses to call " + name + " (only tensors and their containers are read)");
    }

    void Step(std::uint8_t op) {
        using K = Object::Kind;
        switch (op) {
        case 0x80: Byte(); break;      // PROTO
        // The frame length is read only to step over it; the opcodes inside the frame follow
        // directly in the same bytes.
        case 0x95: Little(8); break;   // FRAME
        // A mark is the stack height at this moment, kept in its own list instead of as a value on
        // the stack.
        case '(': _marks.push_back(_stack.size()); break;
        case '}': Push(Make(K::Dict)); break;
        case ']': Push(Make(K::List)); break;
        case ')': Push(Tuple({})); break;
        case 'N': Push(Make(K::None)); break;
        case 0x88:
        case 0x89: {
            auto o = Make(K::Bool);
            o->integer = op == 0x88;
            Push(o);
            break;
        }
        // The cast to 32 bits restores the sign: ff ff ff ff becomes -1. The one- and two-byte
        // forms below are unsigned and need no such step.
        case 'J': Push(Int(static_cast<std::int32_t>(Little(4)))); break;
        case 'K': Push(Int(Byte())); break;
        case 'M': Push(Int(static_cast<std::int64_t>(Little(2)))); break;
        case 0x8a: { // LONG1
            int n = Byte();
            if (n > 8) Fail("an integer too long");
            std::uint64_t v = Little(n);
            // Fills the upper bytes with ones when the top bit of the last byte read is set: the
            // single byte ff gives 0xff, then -1. Lengths 0 and 8 are left out because shifting by
            // -1 or by 64 bits is undefined; zero bytes mean 0 and eight already fill the value.
            if (n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~std::uint64_t(0) << (8 * n); // sign
            Push(Int(static_cast<std::int64_t>(v)));
            break;
        }
        case 'G': {
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = bits << 8 | Byte(); // big-endian
            auto o = Make(K::Float);
            std::memcpy(&o->number, &bits, 8);
            Push(o);
            break;
        }
        case 'X':
        case 0x8c:
        case 0x8d:
        case 'B':
        case 'C': {
            // The length field differs by opcode: four bytes for X and B, eight for 0x8d, one for
            // 0x8c and C. Byte strings and text both become String.
            std::uint64_t n = op == 'X' || op == 'B' ? Little(4) : op == 0x8d ? Little(8) : Byte();
            auto o = Make(K::String);
            o->text = Bytes(n);
            Push(o);
            break;
        }
        case 'q': Memo(Byte()); break;
        case 'r': Memo(Little(4)); break;
        // The entry number is implied: the count of entries so far, so the first value goes to 0
        // and the next to 1.
        case 0x94: Memo(_memo.size()); break;
        case 'h': Push(Recall(Byte())); break;
        case 'j': Push(Recall(Little(4))); break;
        case 'c': {
            auto o = Make(K::Global);
            // Read in its own statement because the operands of + have no fixed evaluation order,
            // and the module line comes first in the file.
            auto module = Line();
            o->text = module + "." + Line();
            Push(o);
            break;
        }
        case 0x93: { // STACK_GLOBAL
            auto name = Pop(), module = Pop();
            if (name->kind != K::String || module->kind != K::String) Fail("a global named by something else than text");
            auto o = Make(K::Global);
            o->text = module->text + "." + name->text;
            Push(o);
            break;
        }
        case 't': Push(Tuple(PopToMark())); break;
        case 0x85: Push(Tuple({Pop()})); break;
        case 0x86: {
            // The last value pushed comes off first, so the names are declared in reverse to
            // restore the tuple's order.
            auto b = Pop(), a = Pop();
            Push(Tuple({a, b}));
            break;
        }
        case 0x87: {
            auto c = Pop(), b = Pop(), a = Pop();
            Push(Tuple({a, b, c}));
            break;
        }
        case 'Q': Push(Storage(Pop())); break; // BINPERSID
        case 'R': {
            auto args = Pop(), callable = Pop();
            Push(Call(callable, args));
            break;
        }
        case 'b': Pop(); break; // BUILD: the state of an ordered dict or parameter; nothing we keep
        case 's': {
            auto value = Pop(), key = Pop();
            if (Top()->kind != K::Dict) Fail("SETITEM on something that is not a dict");
            // Pairs are appended without looking for an equal key. When a name appears twice,
            // Parse meets both in order and the later one replaces the earlier view.
            Top()->pairs.emplace_back(key, value);
            break;
        }
        case 'u': {
            auto items = PopToMark();
            if (items.size() % 2) Fail("SETITEMS with an odd count");
            if (Top()->kind != K::Dict) Fail("SETITEMS on something that is not a dict");
            for (std::size_t i = 0; i < items.size(); i += 2) Top()->pairs.emplace_back(items[i], items[i + 1]);
            break;
        }
        case 'a': {
            auto value = Pop();
            if (Top()->kind != K::List) Fail("APPEND on something that is not a list");
            Top()->items.push_back(value);
            break;
        }
        case 'e': {
            auto items = PopToMark();
            if (Top()->kind != K::List) Fail("APPENDS on something that is not a list");
            for (auto& item : items) Top()->items.push_back(item);
            break;
        }
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", op);
            Fail(std::string("opcode ") + hex + " is not read");
        }
        }
    }

    std::span<const std::uint8_t> _bytes;
    std::size_t _at = 0;
    std::vector<Ref> _stack;
    std::vector<std::size_t> _marks;
    std::map<std::uint64_t, Ref> _memo;
};

// Returns false in every case so that a caller can report and leave in one statement; error may be
// null.
bool Fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

// Reads a zip entry whole; false when it is missing or larger than limit.
bool ReadEntry(zip_t* zip, const std::string& name, std::vector<std::uint8_t>& out, std::uint64_t limit) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The size the archive declares is tested against limit before the buffer is allocated.
    if (zip_stat(zip, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > limit) return false;
    zip_file_t* file = zip_fopen(zip, name.c_str(), 0);
    if (!file) return false;
    out.resize(st.size);
    zip_int64_t got = st.size ? zip_fread(file, out.data(), st.size) : 0;
    zip_fclose(file);
    // A failed read returns -1 and a truncated one less than the size, so both end up false here.
    return got == static_cast<zip_int64_t>(st.size);
}

} // namespace

Result<std::unique_ptr<TorchCheckpoint>> TorchCheckpoint::Open(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // The error_code overload keeps exists from throwing; a file that is there but cannot be
        // opened counts as Io, an absent one as NotFound.
        return Error{std::filesystem::exists(path, ec) ? ErrorKind::Io : ErrorKind::NotFound,
                     path.filename().string() + ": cannot open"};
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parse copies the storages out of the archive, so the file's bytes can be released when Open
    // returns.
    auto checkpoint = FromBytes(bytes);
    if (!checkpoint) return Error{checkpoint.error().kind, path.filename().string() + ": " + checkpoint.error().text};
    return checkpoint;
}

Result<std::unique_ptr<TorchCheckpoint>> TorchCheckpoint::FromBytes(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<TorchCheckpoint> checkpoint(new TorchCheckpoint);
    // Every parse failure is reported as Invalid, and the partly filled checkpoint is destroyed
    // with it.
    if (std::string why; !checkpoint->Parse(bytes, &why)) return Error{ErrorKind::Invalid, why};
    return checkpoint;
}

bool TorchCheckpoint::Parse(std::span<const std::uint8_t> bytes, std::string* error) {
    zip_error_t zerror;
    zip_error_init(&zerror);
    // The 0 tells libzip not to free the buffer; it reads from the caller's bytes, which must
    // outlive the archive handle.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerror);
    if (!source) return Fail(error, "not a zip archive");
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &zerror);
    zip_error_fini(&zerror);
    if (!zip) {
        // libzip takes over the source only when the open succeeds, so on failure it has to be
        // freed here.
        zip_source_free(source);
        return Fail(error, "not a PyTorch zip checkpoint (an older pickle-only file is not read)");
    }
    std::unique_ptr<zip_t, int (*)(zip_t*)> closer(zip, zip_close);
    // The archive's one folder: "archive/" or the name torch.save gave it.
    std::string prefix;
    for (zip_int64_t i = 0, n = zip_get_num_entries(zip, 0); i < n; ++i) {
        std::string name = zip_get_name(zip, i, 0) ? zip_get_name(zip, i, 0) : "";
        // Accepts data.pkl exactly one folder deep. In "archive/data.pkl", 16 characters long, the
        // first slash is at 7 = 16 - 9, and the prefix keeps 8 characters: "archive/".
        if (name.ends_with("/data.pkl") && name.find('/') == name.size() - 9) prefix = name.substr(0, name.size() - 8);
    }
    if (prefix.empty()) return Fail(error, "no data.pkl in the archive");
    std::vector<std::uint8_t> pickle;
    if (!ReadEntry(zip, prefix + "data.pkl", pickle, 256u << 20)) return Fail(error, "data.pkl cannot be read");
    std::string why;
    Unpickler unpickler(pickle);
    auto root = unpickler.Run(why);
    if (!root) return Fail(error, why);
    if (root->kind != Object::Kind::Dict) return Fail(error, "data.pkl: not a dict of tensors");
    // Only the top level is walked; a nested dict is skipped along with any tensors in it.
    for (auto& [key, value] : root->pairs) {
        if (key->kind != Object::Kind::String) return Fail(error, "data.pkl: a tensor name that is not text");
        if (value->kind != Object::Kind::Tensor) continue; // other entries (versions, metadata) are not weights
        const auto& t = value->tensor;
        auto& storage = _storages[t.storage.key];
        const std::size_t size = DTypeSize(t.storage.type);
        // Bounding the count by the archive size also keeps the multiplication below from
        // overflowing.
        if (std::uint64_t(t.storage.elements) > bytes.size()) return Fail(error, key->text + ": a storage larger than the file");
        const std::uint64_t storageBytes = std::uint64_t(t.storage.elements) * size;
        // Tensors that share a storage, such as tied embeddings, name the same key, so its bytes
        // are read once and both views point at them. A storage of zero bytes is never looked up
        // in the archive.
        if (storage.empty() && storageBytes) {
            std::vector<std::uint8_t> data;
            if (!ReadEntry(zip, prefix + "data/" + t.storage.key, data, storageBytes) || data.size() != storageBytes) {
                return Fail(error, "storage " + t.storage.key + " of " + key->text + " is missing or short");
            }
            // The buffer is sized in floats, so the byte count is rounded up: three 16-bit
            // elements take 6 bytes and get two floats.
            storage.resize((storageBytes + sizeof(float) - 1) / sizeof(float));
            std::memcpy(storage.data(), data.data(), storageBytes);
        }
        // Row-major contiguous views only, inside their storage.
        std::int64_t elements = 1, expected = 1;
        for (std::size_t d = t.shape.size(); d-- > 0;) {
            // Going from the last dimension to the first, expected is the stride a packed tensor
            // must have: for shape (2, 3) it is 1, then 3. A dimension of size 1 may have any
            // stride since it is never stepped along. Strides are indexed only when the lengths
            // match; a mismatch is refused after the loop.
            if (t.shape[d] < 0 || (t.shape[d] > 1 && t.stride.size() == t.shape.size() && t.stride[d] != expected)) {
                return Fail(error, key->text + ": not a contiguous tensor");
            }
            // Stops before the product can overflow on absurd sizes. The + 1 makes this a coarse
            // limit; the exact comparison with the storage follows the loop.
            if (t.shape[d] > 0 && expected > t.storage.elements / t.shape[d] + 1) {
                return Fail(error, key->text + ": larger than its storage");
            }
            expected *= t.shape[d];
        }
        if (t.stride.size() != t.shape.size()) return Fail(error, key->text + ": sizes and strides differ in length");
        // An empty shape leaves the product at 1, so a scalar counts as one element.
        elements = expected;
        // Subtracting avoids overflow in offset + elements. With 10 elements stored and 6 in the
        // tensor, the largest offset allowed is 4.
        if (t.offset < 0 || elements > t.storage.elements || t.offset > t.storage.elements - elements) return Fail(error, key->text + ": outside its storage");
        TensorView view;
        view.Type = t.storage.type;
        view.Shape = t.shape;
        // The offset becomes bytes here: element 10 of a 16-bit storage starts at byte 20. The
        // view borrows this memory, so the storage must not be resized afterwards.
        view.Data = reinterpret_cast<const std::uint8_t*>(storage.data()) + t.offset * size;
        view.Bytes = elements * size;
        _tensors[key->text] = view;
    }
    return true;
}

// Counts loaded storages rather than tensors, so shared weights count once and the rounding up to
// whole floats is included.
std::size_t TorchCheckpoint::Bytes() const {
    std::size_t bytes = 0;
    for (auto& [key, storage] : _storages) bytes += storage.size() * sizeof(float);
    return bytes;
}

// Null means the name is unknown; otherwise the pointer refers to the checkpoint's own entry and
// must not outlive it.
const TensorView* TorchCheckpoint::Find(const std::string& name) const {
    auto it = _tensors.find(name);
    return it == _tensors.end() ? nullptr : &it->second;
}

} // namespace parlivo::platform::neural
