// CMMTimer and CBrisktick as a Microsoft compiler builds them for 32-bit x86,
// for the hosts brisktick.dll was made for (exported under the Microsoft
// decorated names, timer/brisktick.def). GCC's own classes (mm_timer.cpp,
// brisktick.cpp) serve mingw-w64 hosts beside them; the two kinds of object
// never meet, since each is made by its own constructors.
//
// The Microsoft layout of an object of either class is one pointer to its
// virtual table, whose slots are
//   0  the deleting destructor: this (ECX), unsigned flags; bit 0 set frees
//      the object with this DLL's operator delete; returns this. Bit 1 set
//      (a Microsoft compiler's delete[] through the table) makes it the
//      vector deleting destructor: `this` is the first of the count that
//      the word before it holds, and bit 0 frees the whole block, count
//      word included, with operator delete[]; it returns the block;
//   1  onTimer: this (ECX), unsigned id; returns unsigned.
// The word before slot 0 points to the run-time type information locator,
// from which a host's typeid and dynamic_cast find the class's type
// descriptor and its hierarchy (a class of its own, no bases).
//
// Members are __thiscall (this in ECX, the callee pops the arguments);
// constructors and the assignment return this. funcTimer is the __stdcall
// timer callback; it calls slot 1 of the object's own table, so an onTimer
// that a host's compiler put there (a class derived from ours) is called
// the way that compiler expects.
//
// The entry points are extern "C" so that the module-definition file can
// name them beside the decorated names it exports.
#include <cstddef>
#include <cstdint>
#include <new>

#include "timer/timer_api.h"

#define VL_THISCALL __attribute__((thiscall))

namespace {

// An object of either class in the Microsoft layout.
struct MsObject {
    const void* const* vfptr;
};
static_assert(sizeof(MsObject) == 4, "an object is its table pointer alone");

// The run-time type information records of the Microsoft x86 layout (all
// pointers absolute; signature 0).
struct TypeDescriptor {
    const void* typeInfoTable;  // the table of type_info, whose object this is to a host
    void* spare;                // the runtime keeps the undecorated name here: writable
    char name[20];              // ".?AV" name "@@"
};

struct ClassHierarchy;

struct BaseClassDescriptor {
    const TypeDescriptor* type;
    std::uint32_t containedBases;
    std::int32_t mdisp, pdisp, vdisp;  // where the base lies: at 0, no virtual base
    std::uint32_t attributes;
    const ClassHierarchy* hierarchy;
};

struct ClassHierarchy {
    std::uint32_t signature;
    std::uint32_t attributes;  // 0: single, non-virtual inheritance
    std::uint32_t baseCount;   // the class itself
    const BaseClassDescriptor* const* bases;
};

struct ObjectLocator {
    std::uint32_t signature;
    std::uint32_t offset;  // of the table pointer in the complete object
    std::uint32_t constructorDisplacementOffset;
    const TypeDescriptor* type;
    const ClassHierarchy* hierarchy;
};

struct VirtualTable {
    const ObjectLocator* locator;
    const void* slots[2];
};
static_assert(offsetof(VirtualTable, slots) == 4, "the exported table begins one word into the block");

constexpr std::uint32_t kHasHierarchy = 0x40;  // the base descriptor's hierarchy pointer is set

// type_info's own table for the type descriptors: its one slot, the deleting
// destructor, is never called on a static descriptor; it frees nothing.
void* VL_THISCALL TypeInfoDestroy(void* self, unsigned int) { return self; }
const void* const kTypeInfoTable[1] = {reinterpret_cast<const void*>(&TypeInfoDestroy)};

using OnTimerSlot = unsigned int(VL_THISCALL*)(MsObject*, unsigned int);

// What the two classes share, over their engine's two functions.
template <int (*Set)(unsigned int, TIMER_CALLBACK, unsigned long), int (*Kill)(unsigned int)>
struct Members {
    static int SetTimer(MsObject* self, unsigned int period, TIMER_CALLBACK callback) {
        return Set(period, callback, reinterpret_cast<unsigned long>(self));
    }
    static int KillTimer(unsigned int* id) {
        if (*id == 0) return 0;
        Kill(*id);
        *id = 0;
        return 1;
    }
};
using MMTimer = Members<&TMM_SetTimer, &TMM_KillTimer>;
using Brisktick = Members<&TIM_SetTimer, &TIM_KillTimer>;

// Slot 0 of either class: the destructors have nothing to undo, so only
// the freeing differs between one object and an array.
void* DeletingDestructor(MsObject* self, unsigned int flags, void(VL_THISCALL* destruct)(MsObject*)) {
    if ((flags & 2) == 0) {
        destruct(self);
        if (flags & 1) ::operator delete(self);
        return self;
    }
    std::size_t* block = reinterpret_cast<std::size_t*>(self) - 1;
    for (std::size_t i = *block; i > 0; --i) destruct(self + (i - 1));
    if (flags & 1) ::operator delete[](block);
    return block;
}

void FireOnTimer(unsigned int id, unsigned long user) {
    MsObject* object = reinterpret_cast<MsObject*>(user);
    reinterpret_cast<OnTimerSlot>(object->vfptr[1])(object, id);
}

}  // namespace

extern "C" {

// Each class's records; the table pointer of an object points at
// block.slots, which is what ??_7 names (its address is set below).
extern const VirtualTable vl_ms_CMMTimer_block;
extern const VirtualTable vl_ms_CBrisktick_block;
extern const void* const vl_ms_CMMTimer_vftable[2];
extern const void* const vl_ms_CBrisktick_vftable[2];

// ---- CMMTimer ----

MsObject* VL_THISCALL vl_ms_CMMTimer_construct(MsObject* self) {
    self->vfptr = vl_ms_CMMTimer_vftable;
    return self;
}

MsObject* VL_THISCALL vl_ms_CMMTimer_copy(MsObject* self, const MsObject*) {
    self->vfptr = vl_ms_CMMTimer_vftable;
    return self;
}

// Kills no timer: the host kills them before it destroys the object. The
// table pointer is ours again while the object is torn down, as the
// compiler leaves it for a base's destructor.
void VL_THISCALL vl_ms_CMMTimer_destruct(MsObject* self) { self->vfptr = vl_ms_CMMTimer_vftable; }

MsObject* VL_THISCALL vl_ms_CMMTimer_assign(MsObject* self, const MsObject*) { return self; }

int VL_THISCALL vl_ms_CMMTimer_KillTimer(MsObject*, unsigned int* id) { return MMTimer::KillTimer(id); }

void __stdcall vl_ms_CMMTimer_funcTimer(unsigned int id, unsigned int, unsigned long user, unsigned long,
                                        unsigned long) {
    FireOnTimer(id, user);
}

int VL_THISCALL vl_ms_CMMTimer_SetTimer(MsObject* self, unsigned int period) {
    return MMTimer::SetTimer(self, period, &vl_ms_CMMTimer_funcTimer);
}

unsigned int VL_THISCALL vl_ms_CMMTimer_onTimer(MsObject*, unsigned int) { return 0; }

static void* VL_THISCALL vl_ms_CMMTimer_delete(MsObject* self, unsigned int flags) {
    return DeletingDestructor(self, flags, &vl_ms_CMMTimer_destruct);
}

// ---- CBrisktick ----

MsObject* VL_THISCALL vl_ms_CBrisktick_construct(MsObject* self) {
    self->vfptr = vl_ms_CBrisktick_vftable;
    return self;
}

MsObject* VL_THISCALL vl_ms_CBrisktick_copy(MsObject* self, const MsObject*) {
    self->vfptr = vl_ms_CBrisktick_vftable;
    return self;
}

void VL_THISCALL vl_ms_CBrisktick_destruct(MsObject* self) { self->vfptr = vl_ms_CBrisktick_vftable; }

MsObject* VL_THISCALL vl_ms_CBrisktick_assign(MsObject* self, const MsObject*) { return self; }

int VL_THISCALL vl_ms_CBrisktick_KillTimer(MsObject*, unsigned int* id) { return Brisktick::KillTimer(id); }

void __stdcall vl_ms_CBrisktick_funcTimer(unsigned int id, unsigned int, unsigned long user, unsigned long,
                                          unsigned long) {
    FireOnTimer(id, user);
}

int VL_THISCALL vl_ms_CBrisktick_SetTimer(MsObject* self, unsigned int period) {
    return Brisktick::SetTimer(self, period, &vl_ms_CBrisktick_funcTimer);
}

unsigned int VL_THISCALL vl_ms_CBrisktick_onTimer(MsObject*, unsigned int) { return 0; }

static void* VL_THISCALL vl_ms_CBrisktick_delete(MsObject* self, unsigned int flags) {
    return DeletingDestructor(self, flags, &vl_ms_CBrisktick_destruct);
}

// ---- the type information and the tables ----

// Writable: a host's type_info::name() caches the undecorated name in
// `spare`, as in a descriptor of its own.
TypeDescriptor vl_ms_CMMTimer_type = {kTypeInfoTable, nullptr, ".?AVCMMTimer@@"};
TypeDescriptor vl_ms_CBrisktick_type = {kTypeInfoTable, nullptr, ".?AVCBrisktick@@"};

extern const ClassHierarchy vl_ms_CMMTimer_hierarchy;
extern const ClassHierarchy vl_ms_CBrisktick_hierarchy;

const BaseClassDescriptor vl_ms_CMMTimer_self = {&vl_ms_CMMTimer_type,     0, 0, -1, 0, kHasHierarchy,
                                                 &vl_ms_CMMTimer_hierarchy};
const BaseClassDescriptor vl_ms_CBrisktick_self = {&vl_ms_CBrisktick_type,     0, 0, -1, 0, kHasHierarchy,
                                                   &vl_ms_CBrisktick_hierarchy};

const BaseClassDescriptor* const vl_ms_CMMTimer_bases[2] = {&vl_ms_CMMTimer_self, nullptr};
const BaseClassDescriptor* const vl_ms_CBrisktick_bases[2] = {&vl_ms_CBrisktick_self, nullptr};

const ClassHierarchy vl_ms_CMMTimer_hierarchy = {0, 0, 1, vl_ms_CMMTimer_bases};
const ClassHierarchy vl_ms_CBrisktick_hierarchy = {0, 0, 1, vl_ms_CBrisktick_bases};

const ObjectLocator vl_ms_CMMTimer_locator = {0, 0, 0, &vl_ms_CMMTimer_type, &vl_ms_CMMTimer_hierarchy};
const ObjectLocator vl_ms_CBrisktick_locator = {0, 0, 0, &vl_ms_CBrisktick_type, &vl_ms_CBrisktick_hierarchy};

const VirtualTable vl_ms_CMMTimer_block = {&vl_ms_CMMTimer_locator,
                                           {reinterpret_cast<const void*>(&vl_ms_CMMTimer_delete),
                                            reinterpret_cast<const void*>(&vl_ms_CMMTimer_onTimer)}};
const VirtualTable vl_ms_CBrisktick_block = {&vl_ms_CBrisktick_locator,
                                             {reinterpret_cast<const void*>(&vl_ms_CBrisktick_delete),
                                              reinterpret_cast<const void*>(&vl_ms_CBrisktick_onTimer)}};

}  // extern "C"

// The tables' exported names lie one word into their blocks, after the
// locator pointer: symbols of their own, which C++ cannot place there.
asm(".globl _vl_ms_CMMTimer_vftable\n"
    ".set _vl_ms_CMMTimer_vftable, _vl_ms_CMMTimer_block+4\n"
    ".globl _vl_ms_CBrisktick_vftable\n"
    ".set _vl_ms_CBrisktick_vftable, _vl_ms_CBrisktick_block+4\n");
