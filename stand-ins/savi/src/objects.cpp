// Sweep results, identity files and their enumerators.
#include "objects.h"

#include <new>

#include "faults.h"

namespace savi {

namespace {

// Number of Counted objects not yet destroyed; LiveObjects reads it.
std::atomic<long> g_live{0};

// Reference counting shared by every object.
class Counted {
 public:
  Counted() { ++g_live; }
  // Virtual, so the delete in Release runs the derived destructor; Enum's destructor releases its
  // items there.
  virtual ~Counted() { --g_live; }
  uint32_t AddRef() { return ++refs_; }
  // Each object starts with one reference and deletes itself when the count reaches zero; the
  // return value is the count that is left.
  uint32_t Release() {
    uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<uint32_t> refs_{1};
};

// iface must stay first, so the interface pointer equals the shell's address.
template <class Interface, class Object>
struct Shell {
  Interface iface;
  Object* self;
};

template <class Object, class Interface>
Object* from(Interface* iface) {
  // Valid only for an interface made by the matching class's iface().
  return reinterpret_cast<Shell<Interface, Object>*>(iface)->self;
}

bool forced(const char* call, SaviHResult* status) { return ForcedStatus(call, status); }

// --- sweep result -------------------------------------------------------------------------

class Result : public Counted {
 public:
  // Keeps its own copy of the finding, so the result outlives the sweep that produced it.
  explicit Result(const SweepFinding& f) : finding_(f) { shell_ = {{&kVtbl}, this}; }
  SaviSweepResult* iface() { return &shell_.iface; }

  static const SaviSweepResultVtbl kVtbl;

 private:
  static SaviHResult QueryInterface(SaviSweepResult* self, const SaviGuid*, void** out) {
    if (out) *out = nullptr;
    (void)self;
    return SAVI_E_NO_INTERFACE;
  }
  static uint32_t AddRefFn(SaviSweepResult* self) { return from<Result>(self)->AddRef(); }
  static uint32_t ReleaseFn(SaviSweepResult* self) { return from<Result>(self)->Release(); }
  static SaviHResult IsDisinfectable(SaviSweepResult* self, uint32_t* flag) {
    SaviHResult status;
    // The forced status is checked before the argument, so a forced answer comes even with a null
    // flag.
    if (forced("IsDisinfectable", &status)) return status;
    if (!flag) return SAVI_E_INVALID_ARG;
    *flag = from<Result>(self)->finding_.disinfectable ? 1 : 0;
    return SAVI_S_OK;
  }
  static SaviHResult GetVirusType(SaviSweepResult* self, uint32_t* type) {
    SaviHResult status;
    if (forced("GetVirusType", &status)) return status;
    if (!type) return SAVI_E_INVALID_ARG;
    *type = from<Result>(self)->finding_.type;
    return SAVI_S_OK;
  }
  static SaviHResult GetVirusName(SaviSweepResult* self, uint32_t size, char16_t* out, uint32_t* length) {
    SaviHResult status;
    if (forced("GetVirusName", &status)) return status;
    // CopyText rejects a null buffer or size 0 with SAVI_E_INVALID_ARG.
    return CopyText(from<Result>(self)->finding_.name, size, out, length);
  }
  static SaviHResult GetLocation(SaviSweepResult* self, uint32_t size, char16_t* out, uint32_t* length) {
    SaviHResult status;
    if (forced("GetLocation", &status)) return status;
    return CopyText(from<Result>(self)->finding_.location, size, out, length);
  }

  SweepFinding finding_;
  Shell<SaviSweepResult, Result> shell_;
};

const SaviSweepResultVtbl Result::kVtbl = {QueryInterface, AddRefFn,    ReleaseFn,  IsDisinfectable,
                                           GetVirusType,   GetVirusName, GetLocation};

// --- identity file ------------------------------------------------------------------------

class Identity : public Counted {
 public:
  explicit Identity(const IdentityInfo& info) : info_(info) { shell_ = {{&kVtbl}, this}; }
  SaviIdentityFile* iface() { return &shell_.iface; }

  static const SaviIdentityFileVtbl kVtbl;

 private:
  static SaviHResult QueryInterface(SaviIdentityFile*, const SaviGuid*, void** out) {
    if (out) *out = nullptr;
    return SAVI_E_NO_INTERFACE;
  }
  static uint32_t AddRefFn(SaviIdentityFile* self) { return from<Identity>(self)->AddRef(); }
  static uint32_t ReleaseFn(SaviIdentityFile* self) { return from<Identity>(self)->Release(); }
  // Unlike the result getters, the identity getters have no forced switch.
  static SaviHResult GetName(SaviIdentityFile* self, uint32_t size, char16_t* out, uint32_t* length) {
    return CopyText(from<Identity>(self)->info_.name, size, out, length);
  }
  static SaviHResult GetDate(SaviIdentityFile* self, SaviSystemTime* date) {
    if (!date) return SAVI_E_INVALID_ARG;
    *date = from<Identity>(self)->info_.date;
    return SAVI_S_OK;
  }

  IdentityInfo info_;
  Shell<SaviIdentityFile, Identity> shell_;
};

const SaviIdentityFileVtbl Identity::kVtbl = {QueryInterface, AddRefFn, ReleaseFn, GetName, GetDate};

// --- enumerator ---------------------------------------------------------------------------

// Items are kept as (object, its AddRef, its Release).
struct Item {
  void* object;
  uint32_t (*add_ref)(void*);
  uint32_t (*release)(void*);
};

class Enum : public Counted {
 public:
  Enum(std::vector<Item> items, std::string fault_prefix)
      : items_(std::move(items)), prefix_(std::move(fault_prefix)) {
    shell_ = {{&kVtbl}, this};
  }
  // Gives back the reference taken when the item list was built or cloned.
  ~Enum() override {
    for (Item& i : items_) i.release(i.object);
  }
  SaviEnum* iface() { return &shell_.iface; }

  static const SaviEnumVtbl kVtbl;

 private:
  bool Forced(const char* what, SaviHResult* status) const { return ForcedStatus(prefix_ + what, status); }

  static SaviHResult QueryInterface(SaviEnum*, const SaviGuid*, void** out) {
    if (out) *out = nullptr;
    return SAVI_E_NO_INTERFACE;
  }
  static uint32_t AddRefFn(SaviEnum* self) { return from<Enum>(self)->AddRef(); }
  static uint32_t ReleaseFn(SaviEnum* self) { return from<Enum>(self)->Release(); }
  // Each item handed out gets its own AddRef, which the caller must release. Example: 3 items at
  // position 2, Next(2) returns one item, fetched 1 and SAVI_S_FALSE.
  static SaviHResult Next(SaviEnum* iface, uint32_t count, void** items, uint32_t* fetched) {
    Enum* self = from<Enum>(iface);
    SaviHResult status;
    if (self->Forced("Next", &status)) return status;
    if (fetched) *fetched = 0;
    // With count 1 the caller may omit fetched; a larger count needs it.
    if (!items || (count > 1 && !fetched)) return SAVI_E_INVALID_ARG;
    uint32_t got = 0;
    while (got < count && self->pos_ < self->items_.size()) {
      Item& i = self->items_[self->pos_++];
      i.add_ref(i.object);
      items[got++] = i.object;
    }
    if (fetched) *fetched = got;
    return got == count ? SAVI_S_OK : SAVI_S_FALSE;
  }
  // Clamps to what is left and has no forced switch. Example: 3 items at position 1, Skip(5) moves
  // to 3 and returns SAVI_S_FALSE.
  static SaviHResult Skip(SaviEnum* iface, uint32_t count) {
    Enum* self = from<Enum>(iface);
    size_t left = self->items_.size() - self->pos_;
    self->pos_ += count < left ? count : left;
    return count <= left ? SAVI_S_OK : SAVI_S_FALSE;
  }
  static SaviHResult Reset(SaviEnum* iface) {
    Enum* self = from<Enum>(iface);
    SaviHResult status;
    // The switch name is the prefix plus "Reset", for example ResultsReset or IdeReset.
    if (self->Forced("Reset", &status)) return status;
    self->pos_ = 0;
    return SAVI_S_OK;
  }
  static SaviHResult Clone(SaviEnum* iface, SaviEnum** out) {
    Enum* self = from<Enum>(iface);
    if (!out) return SAVI_E_INVALID_ARG;
    // The copy's destructor will release each item, so each gets an extra reference first. On
    // allocation failure those references are given back.
    for (Item& i : self->items_) i.add_ref(i.object);
    auto* copy = new (std::nothrow) Enum(self->items_, self->prefix_);
    if (!copy) {
      for (Item& i : self->items_) i.release(i.object);
      *out = nullptr;
      return SAVI_E_OUT_OF_MEMORY;
    }
    // The clone continues from the same position.
    copy->pos_ = self->pos_;
    *out = copy->iface();
    return SAVI_S_OK;
  }

  std::vector<Item> items_;
  size_t pos_ = 0;
  std::string prefix_;
  Shell<SaviEnum, Enum> shell_;
};

const SaviEnumVtbl Enum::kVtbl = {QueryInterface, AddRefFn, ReleaseFn, Next, Skip, Reset, Clone};

// The capture-less lambdas convert to plain function pointers, and each calls the item's own
// vtable.
template <class Interface>
Item item_of(Interface* iface) {
  return {iface, [](void* o) { return static_cast<Interface*>(o)->vtbl->AddRef(static_cast<Interface*>(o)); },
          [](void* o) { return static_cast<Interface*>(o)->vtbl->Release(static_cast<Interface*>(o)); }};
}

}  // namespace

// size counts code units including the terminator. Example: "abcdef" with size 4 copies "abc" with
// length 3. If the third unit were a high surrogate, only "ab" would be copied.
SaviHResult CopyText(const std::u16string& text, uint32_t size, char16_t* out, uint32_t* length) {
  if (length) *length = 0;
  if (!out || size == 0) return SAVI_E_INVALID_ARG;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  // A high surrogate whose low half would be cut off goes too.
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  text.copy(out, n);
  out[n] = u'\0';
  if (length) *length = static_cast<uint32_t>(n);
  return SAVI_S_OK;
}

// Returns an interface holding one reference for the caller, or null when allocation fails.
SaviSweepResult* NewSweepResult(const SweepFinding& finding) {
  auto* r = new (std::nothrow) Result(finding);
  return r ? r->iface() : nullptr;
}

SaviIdentityFile* NewIdentityFile(const IdentityInfo& info) {
  auto* i = new (std::nothrow) Identity(info);
  return i ? i->iface() : nullptr;
}

// All or nothing: if a result cannot be made, the ones already made are released and null is
// returned.
SaviEnum* NewResultEnum(const std::vector<SweepFinding>& findings) {
  std::vector<Item> items;
  for (const SweepFinding& f : findings) {
    SaviSweepResult* r = NewSweepResult(f);
    if (!r) {
      for (Item& i : items) i.release(i.object);
      return nullptr;
    }
    items.push_back(item_of(r));
  }
  // The "Results" prefix gives the switch names ResultsNext and ResultsReset.
  auto* e = new (std::nothrow) Enum(std::move(items), "Results");
  return e ? e->iface() : nullptr;
}

SaviEnum* NewIdentityEnum(const std::vector<IdentityInfo>& files) {
  std::vector<Item> items;
  for (const IdentityInfo& f : files) {
    SaviIdentityFile* i = NewIdentityFile(f);
    if (!i) {
      for (Item& it : items) it.release(it.object);
      return nullptr;
    }
    items.push_back(item_of(i));
  }
  // The "Ide" prefix gives the switch names IdeNext and IdeReset.
  auto* e = new (std::nothrow) Enum(std::move(items), "Ide");
  return e ? e->iface() : nullptr;
}

long LiveObjects() { return g_live.load(); }

}  // namespace savi
