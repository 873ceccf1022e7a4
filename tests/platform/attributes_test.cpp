// Conformance of attribute stores: typed round trips, reads of absent keys and of the wrong type,
// bounded reads, CopyAllItems and Compare, and concurrent use.
#include <gtest/gtest.h>

#include <cwchar>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

// Drives a Media Foundation attribute store through IMFAttributes and pins down its return codes
// as well as its values. The fixture gives each test a new, empty store, so a test sees just the
// items it sets itself. Most tests set items under these two keys, call one group of methods, and
// then check both the result and the output arguments, which start with values that a wrong write
// or a missing write would reveal. Memory and references handed out by the store belong to the
// test, which frees them or holds them in a ComPtr.
const GUID kKey = {0x1b2c3d4e, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
// Differs from kKey in the last digit of the first field alone, so a lookup that compares less
// than the whole key would mix the two up.
const GUID kOther = {0x1b2c3d4f, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

class AttributesTest : public ::testing::Test {
protected:
    // The 4 is an initial size and no limit: the next test stores seven items. If this assertion
    // fails, the test body doesn't run.
    void SetUp() override { ASSERT_EQ(MFCreateAttributes(attrs_.GetAddressOf(), 4), S_OK); }
    ComPtr<IMFAttributes> attrs_;
};

TEST_F(AttributesTest, EveryTypeRoundTrips) {
    const UINT8 blob[] = {1, 2, 3};
    const GUID g1 = {1, 0, 0, {}}, g2 = {2, 0, 0, {}}, g3 = {3, 0, 0, {}}, g4 = {4, 0, 0, {}}, g5 = {5, 0, 0, {}},
               g6 = {6, 0, 0, {}};
    ComPtr<IMFAttributes> object;
    ASSERT_EQ(MFCreateAttributes(object.GetAddressOf(), 0), S_OK);
    // The top bit is set, so a detour through a signed type on the way would have to preserve it.
    ASSERT_EQ(attrs_->SetUINT32(g1, 0xFFFFFFF0u), S_OK);
    // Both halves are non-zero and different, which exposes a value cut to 32 bits or with its
    // halves swapped.
    ASSERT_EQ(attrs_->SetUINT64(g2, 0x123456789ABCDEF0ull), S_OK);
    ASSERT_EQ(attrs_->SetDouble(g3, 2.5), S_OK);
    ASSERT_EQ(attrs_->SetGUID(g4, kKey), S_OK);
    ASSERT_EQ(attrs_->SetString(g5, L"NorvaleDMFTFilter"), S_OK);
    ASSERT_EQ(attrs_->SetBlob(g6, blob, sizeof blob), S_OK);
    ASSERT_EQ(attrs_->SetUnknown(kOther, object.Get()), S_OK);

    UINT32 count = 0;
    EXPECT_EQ(attrs_->GetCount(&count), S_OK);
    // Six items under g1 to g6 and the object under kOther.
    EXPECT_EQ(count, 7u);
    struct {
        const GUID* key;
        MF_ATTRIBUTE_TYPE type;
    } types[] = {{&g1, MF_ATTRIBUTE_UINT32}, {&g2, MF_ATTRIBUTE_UINT64}, {&g3, MF_ATTRIBUTE_DOUBLE},
                 {&g4, MF_ATTRIBUTE_GUID},   {&g5, MF_ATTRIBUTE_STRING}, {&g6, MF_ATTRIBUTE_BLOB},
                 {&kOther, MF_ATTRIBUTE_IUNKNOWN}};
    for (const auto& t : types) {
        MF_ATTRIBUTE_TYPE type{};
        EXPECT_EQ(attrs_->GetItemType(*t.key, &type), S_OK);
        EXPECT_EQ(type, t.type);
    }

    UINT32 u32 = 0;
    UINT64 u64 = 0;
    double d = 0;
    GUID g = GUID_NULL;
    EXPECT_EQ(attrs_->GetUINT32(g1, &u32), S_OK);
    EXPECT_EQ(u32, 0xFFFFFFF0u);
    EXPECT_EQ(attrs_->GetUINT64(g2, &u64), S_OK);
    EXPECT_EQ(u64, 0x123456789ABCDEF0ull);
    EXPECT_EQ(attrs_->GetDouble(g3, &d), S_OK);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(attrs_->GetGUID(g4, &g), S_OK);
    EXPECT_TRUE(IsEqualGUID(g, kKey));

    WCHAR text[32];
    UINT32 length = 0;
    // The length is counted in characters without the terminator, 17 here, whereas the buffer size
    // passed to GetString has to leave room for it.
    EXPECT_EQ(attrs_->GetStringLength(g5, &length), S_OK);
    EXPECT_EQ(length, 17u);
    EXPECT_EQ(attrs_->GetString(g5, text, 32, &length), S_OK);
    EXPECT_STREQ(text, L"NorvaleDMFTFilter");
    LPWSTR allocated = nullptr;
    EXPECT_EQ(attrs_->GetAllocatedString(g5, &allocated, &length), S_OK);
    EXPECT_STREQ(allocated, L"NorvaleDMFTFilter");
    EXPECT_EQ(length, 17u);
    // The store allocates this copy with the COM task allocator, and the caller has to free it the
    // same way.
    CoTaskMemFree(allocated);

    UINT8 readBlob[8] = {};
    UINT32 size = 0;
    EXPECT_EQ(attrs_->GetBlobSize(g6, &size), S_OK);
    EXPECT_EQ(size, 3u);
    // The buffer is larger than the blob, so size must report the 3 bytes stored and not the 8
    // offered.
    EXPECT_EQ(attrs_->GetBlob(g6, readBlob, sizeof readBlob, &size), S_OK);
    EXPECT_EQ(readBlob[2], 3);
    UINT8* allocatedBlob = nullptr;
    EXPECT_EQ(attrs_->GetAllocatedBlob(g6, &allocatedBlob, &size), S_OK);
    // Stops the test before the pointer is read, which a plain expectation would not do.
    ASSERT_NE(allocatedBlob, nullptr);
    EXPECT_EQ(allocatedBlob[0], 1);
    CoTaskMemFree(allocatedBlob);

    ComPtr<IMFAttributes> back;
    // Asks the stored object for the interface and returns a counted reference, which the ComPtr
    // releases. The same pointer must come back, not a copy of the object.
    EXPECT_EQ(attrs_->GetUnknown(kOther, IID_IMFAttributes, back.ReleaseAndGetVoidAddressOf()), S_OK);
    EXPECT_EQ(back.Get(), object.Get());
    ComPtr<IMFMediaType> wrong;
    // The key exists and holds an object, but a plain attribute store is no media type, so the
    // error is about the interface and not about the attribute.
    EXPECT_EQ(attrs_->GetUnknown(kOther, IID_IMFMediaType, wrong.ReleaseAndGetVoidAddressOf()), E_NOINTERFACE);
}

TEST_F(AttributesTest, ReadsOfAnAbsentKeyFailAndChangeNothing) {
    // One item under the other key makes the lookups miss in a store that isn't empty.
    ASSERT_EQ(attrs_->SetUINT32(kOther, 1), S_OK);
    UINT32 u32 = 0xAAAA;
    UINT64 u64 = 0xBBBB;
    double d = 9.5;
    GUID g = kOther;
    UINT32 n = 0xCCCC;
    WCHAR text[8] = L"keep";
    // A marker for "not written", like the other odd values here. It is compared and never
    // followed or freed.
    LPWSTR allocated = reinterpret_cast<LPWSTR>(0x1);
    UINT8 blob[4] = {9, 9, 9, 9};
    UINT8* allocatedBlob = reinterpret_cast<UINT8*>(0x1);
    void* unknown = reinterpret_cast<void*>(0x1);
    MF_ATTRIBUTE_TYPE type = MF_ATTRIBUTE_BLOB;
    PROPVARIANT value;
    PropVariantInit(&value);
    // A plain number owns no memory, so this variant needs no clearing at the end.
    value.vt = VT_UI4;
    value.ulVal = 77;

    EXPECT_EQ(attrs_->GetUINT32(kKey, &u32), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetUINT64(kKey, &u64), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetDouble(kKey, &d), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetGUID(kKey, &g), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetStringLength(kKey, &n), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetString(kKey, text, 8, &n), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetAllocatedString(kKey, &allocated, &n), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetBlobSize(kKey, &n), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetBlob(kKey, blob, sizeof blob, &n), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetAllocatedBlob(kKey, &allocatedBlob, &n), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetUnknown(kKey, IID_IUnknown, &unknown), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetItemType(kKey, &type), MF_E_ATTRIBUTENOTFOUND);
    EXPECT_EQ(attrs_->GetItem(kKey, &value), MF_E_ATTRIBUTENOTFOUND);
    // Without a place for the value, the call just asks whether the key exists; an absent key
    // gives the same code.
    EXPECT_EQ(attrs_->GetItem(kKey, nullptr), MF_E_ATTRIBUTENOTFOUND);

    EXPECT_EQ(u32, 0xAAAAu);
    EXPECT_EQ(u64, 0xBBBBu);
    EXPECT_EQ(d, 9.5);
    EXPECT_TRUE(IsEqualGUID(g, kOther));
    // The string and blob reads above all share this variable, so one write by any of them would
    // show.
    EXPECT_EQ(n, 0xCCCCu);
    EXPECT_STREQ(text, L"keep");
    EXPECT_EQ(allocated, reinterpret_cast<LPWSTR>(0x1));
    EXPECT_EQ(blob[0], 9);
    EXPECT_EQ(allocatedBlob, reinterpret_cast<UINT8*>(0x1));
    EXPECT_EQ(unknown, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(type, MF_ATTRIBUTE_BLOB);
    EXPECT_EQ(value.vt, VT_UI4);
    EXPECT_EQ(value.ulVal, 77u);
    UINT32 count = 0;
    EXPECT_EQ(attrs_->GetCount(&count), S_OK);
    // The failed reads must not have added an item for the missing key either.
    EXPECT_EQ(count, 1u);
}

// A present key of another type has its own error code, apart from that of an absent key. The
// value 5 would fit into 32 bits, yet the store doesn't convert it.
TEST_F(AttributesTest, TypedReadOfAnotherTypeFailsWithInvalidType) {
    ASSERT_EQ(attrs_->SetUINT64(kKey, 5), S_OK);
    UINT32 u32 = 3;
    GUID g = GUID_NULL;
    UINT32 n = 0;
    EXPECT_EQ(attrs_->GetUINT32(kKey, &u32), MF_E_INVALIDTYPE);
    EXPECT_EQ(u32, 3u);
    EXPECT_EQ(attrs_->GetGUID(kKey, &g), MF_E_INVALIDTYPE);
    EXPECT_EQ(attrs_->GetStringLength(kKey, &n), MF_E_INVALIDTYPE);
}

TEST_F(AttributesTest, BoundedReadsRefuseTooSmallBuffers) {
    ASSERT_EQ(attrs_->SetString(kKey, L"abcd"), S_OK);
    // Four characters for "abcd" leave no room for the terminator, the closest size that must
    // still be refused.
    WCHAR text[4] = L"xyz";
    UINT32 length = 0;
    // The platform answers a short buffer with E_NOT_SUFFICIENT_BUFFER, not MF_E_BUFFERTOOSMALL.
    EXPECT_EQ(attrs_->GetString(kKey, text, 4, &length), E_NOT_SUFFICIENT_BUFFER);  // needs 5 with the terminator
    WCHAR exact[5];
    // Exactly enough: four characters and the terminator. The length argument is optional and may
    // be null.
    EXPECT_EQ(attrs_->GetString(kKey, exact, 5, nullptr), S_OK);
    EXPECT_STREQ(exact, L"abcd");

    const UINT8 blob[] = {1, 2, 3, 4};
    ASSERT_EQ(attrs_->SetBlob(kOther, blob, sizeof blob), S_OK);
    // A blob has no terminator, so its 4 bytes are the whole need and 3 is one short.
    UINT8 small[3];
    EXPECT_EQ(attrs_->GetBlob(kOther, small, sizeof small, nullptr), E_NOT_SUFFICIENT_BUFFER);
}

TEST_F(AttributesTest, SetReplacesInPlaceAndDeleteRemoves) {
    ASSERT_EQ(attrs_->SetUINT32(kKey, 1), S_OK);
    ASSERT_EQ(attrs_->SetUINT32(kOther, 2), S_OK);
    // The new value has another type than the old one. The key must keep a single item, so the
    // count stays at 2 and the type becomes string.
    ASSERT_EQ(attrs_->SetString(kKey, L"now a string"), S_OK);
    UINT32 count = 0;
    EXPECT_EQ(attrs_->GetCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    MF_ATTRIBUTE_TYPE type{};
    EXPECT_EQ(attrs_->GetItemType(kKey, &type), S_OK);
    EXPECT_EQ(type, MF_ATTRIBUTE_STRING);

    EXPECT_EQ(attrs_->DeleteItem(kKey), S_OK);
    EXPECT_EQ(attrs_->DeleteItem(kKey), S_OK) << "deleting an absent key succeeds";
    GUID key = GUID_NULL;
    PROPVARIANT value;
    PropVariantInit(&value);
    // With kKey gone, the remaining item is found at index 0, so indexes don't keep a gap after a
    // deletion.
    EXPECT_EQ(attrs_->GetItemByIndex(0, &key, &value), S_OK);
    EXPECT_TRUE(IsEqualGUID(key, kOther));
    EXPECT_EQ(value.ulVal, 2u);
    // Releases what the variant may hold and resets it to empty, so that it can be passed in again
    // below.
    PropVariantClear(&value);
    // One item is left, so index 1 is the first one past the end.
    EXPECT_EQ(attrs_->GetItemByIndex(1, &key, &value), E_INVALIDARG);
    EXPECT_EQ(attrs_->DeleteAllItems(), S_OK);
    EXPECT_EQ(attrs_->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(AttributesTest, CopyAllItemsClearsTheDestinationFirst) {
    ASSERT_EQ(attrs_->SetUINT32(kKey, 10), S_OK);
    ASSERT_EQ(attrs_->SetString(kOther, L"copied"), S_OK);
    ComPtr<IMFMediaType> dest;
    // A media type is an attribute store as well, so it can receive the copy.
    ASSERT_EQ(MFCreateMediaType(dest.GetAddressOf()), S_OK);
    // A key the source doesn't have: a copy that merged instead of clearing would leave three
    // items here instead of two.
    ASSERT_EQ(dest->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), S_OK);
    // A key both stores have, with another value, to see that the source's 10 replaces the 99.
    ASSERT_EQ(dest->SetUINT32(kKey, 99), S_OK);

    ASSERT_EQ(attrs_->CopyAllItems(dest.Get()), S_OK);
    UINT32 count = 0, value = 0;
    EXPECT_EQ(dest->GetCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(dest->GetUINT32(kKey, &value), S_OK);
    EXPECT_EQ(value, 10u);
    GUID major = GUID_NULL;
    EXPECT_EQ(dest->GetGUID(MF_MT_MAJOR_TYPE, &major), MF_E_ATTRIBUTENOTFOUND);
    // The copy is deep: changing the source leaves the copy alone.
    ASSERT_EQ(attrs_->SetString(kOther, L"changed"), S_OK);
    WCHAR text[16];
    EXPECT_EQ(dest->GetString(kOther, text, 16, nullptr), S_OK);
    EXPECT_STREQ(text, L"copied");
}

// Our store holds one item, and theirs holds the same item plus another. The match type decides
// whose items have to be found in the other store.
TEST_F(AttributesTest, CompareByMatchType) {
    ComPtr<IMFAttributes> theirs;
    ASSERT_EQ(MFCreateAttributes(theirs.GetAddressOf(), 0), S_OK);
    ASSERT_EQ(attrs_->SetUINT32(kKey, 1), S_OK);
    ASSERT_EQ(theirs->SetUINT32(kKey, 1), S_OK);
    ASSERT_EQ(theirs->SetUINT32(kOther, 2), S_OK);  // theirs holds one more item
    // The extra item breaks the match when their items or all items must agree. It doesn't count
    // when our items, the shared keys, or the items of the smaller store, which is ours, are
    // compared.
    struct {
        MF_ATTRIBUTES_MATCH_TYPE match;
        BOOL expected;
    } cases[] = {{MF_ATTRIBUTES_MATCH_OUR_ITEMS, TRUE},    {MF_ATTRIBUTES_MATCH_THEIR_ITEMS, FALSE},
                 {MF_ATTRIBUTES_MATCH_ALL_ITEMS, FALSE},   {MF_ATTRIBUTES_MATCH_INTERSECTION, TRUE},
                 {MF_ATTRIBUTES_MATCH_SMALLER, TRUE}};
    for (const auto& c : cases) {
        // Starts with the opposite answer, so a call that succeeds without writing the result
        // fails the check.
        BOOL result = !c.expected;
        EXPECT_EQ(attrs_->Compare(theirs.Get(), c.match, &result), S_OK);
        EXPECT_EQ(result, c.expected) << "match type " << c.match;
    }
    // The shared key now holds 1 on our side and 3 on theirs, so even the intersection differs.
    ASSERT_EQ(theirs->SetUINT32(kKey, 3), S_OK);
    BOOL result = TRUE;
    EXPECT_EQ(attrs_->Compare(theirs.Get(), MF_ATTRIBUTES_MATCH_INTERSECTION, &result), S_OK);
    EXPECT_FALSE(result);

    PROPVARIANT v;
    PropVariantInit(&v);
    // The variant type that corresponds to a UINT32 attribute; the comparison covers type and
    // value.
    v.vt = VT_UI4;
    v.ulVal = 1;
    EXPECT_EQ(attrs_->CompareItem(kKey, v, &result), S_OK);
    EXPECT_TRUE(result);
    v.vt = VT_UI8;
    v.uhVal.QuadPart = 1;
    EXPECT_EQ(attrs_->CompareItem(kKey, v, &result), S_OK);
    EXPECT_FALSE(result) << "same number, other type";
}

// Threads share one store but use separate keys, so each can expect to read back exactly what it
// has just written while the others add and replace items.
TEST_F(AttributesTest, ConcurrentWritersAndReadersKeepTheStoreConsistent) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes and ends before
        // the threads do. The store is reached by reference, which holds because the threads are
        // joined before the test returns.
        threads.emplace_back([&, t] {
            GUID key = kKey;
            // Gives each thread its own key: the second field becomes 0 to 3 and the rest stays
            // the same.
            key.Data2 = static_cast<uint16_t>(t);
            for (int i = 0; i < kRounds; ++i) {
                // A failed assertion in here leaves this thread's function and not the test, so
                // the other threads still run to their end.
                ASSERT_EQ(attrs_->SetUINT32(key, static_cast<UINT32>(i)), S_OK);
                UINT32 v = 0;
                ASSERT_EQ(attrs_->GetUINT32(key, &v), S_OK);
                ASSERT_EQ(v, static_cast<UINT32>(i));
                UINT32 count = 0;
                ASSERT_EQ(attrs_->GetCount(&count), S_OK);
                // The count may be anything from 1 to 4, depending on how many threads have made
                // their first write; more would mean that a replacement was added as a new item.
                ASSERT_LE(count, static_cast<UINT32>(kThreads));
            }
        });
    }
    // Must come before the final count, and before the vector is destroyed: destroying a thread
    // that can still be joined ends the program.
    for (auto& th : threads) th.join();
    UINT32 count = 0;
    EXPECT_EQ(attrs_->GetCount(&count), S_OK);
    EXPECT_EQ(count, static_cast<UINT32>(kThreads));
}

}  // namespace
