// Builds DLT storage-file messages byte by byte from the published layout,
// without the library, so that the reader is not only checked against the
// library's own writer.
//
//   storage header: "DLT" 0x01, u32 seconds, s32 microseconds (both little
//                   endian), 4-byte ECU id
//   standard header: HTYP, MCNT, u16 LEN (big endian, standard header to end
//                   of payload), then ECU id, session id (u32 BE) and
//                   timestamp (u32 BE, 0.1 ms) when HTYP says so
//   extended header: MSIN, NOAR, APID, CTID
//   verbose payload: per argument a u32 type info and its data, in the byte
//                   order that HTYP's MSBF bit gives
#ifndef QA_LOGTRACE_DLT_FIXTURE_H
#define QA_LOGTRACE_DLT_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fixture {

using bytes = std::vector<uint8_t>;

enum : uint8_t { UEH = 0x01, MSBF = 0x02, WEID = 0x04, WSID = 0x08, WTMS = 0x10, V1 = 0x20 };

struct message {
  uint32_t seconds = 1700000000; // 2023-11-14 22:13:20 UTC
  int32_t microseconds = 250000;
  std::string storage_ecu = "ECU1";
  uint8_t htyp = V1 | UEH | WEID | WSID | WTMS;
  uint8_t mcnt = 0;
  std::string ecu = "ECU1";
  uint32_t session = 42;
  uint32_t timestamp = 123456; // 12.3456 s
  uint8_t msin = 0x41;         // verbose log, info
  std::string apid = "APP1";
  std::string ctid = "CTX1";
  int noar = 0;
  bytes payload;

  bool big() const { return htyp & MSBF; }

  void put(uint64_t v, int n)
  {
    for (int i = 0; i < n; i++)
      payload.push_back((uint8_t)(v >> (8 * (big() ? n - 1 - i : i))));
  }
  message &arg_string(const std::string &s)
  {
    put(0x200, 4);
    put(s.size() + 1, 2);
    payload.insert(payload.end(), s.begin(), s.end());
    payload.push_back(0);
    noar++;
    return *this;
  }
  message &arg_raw(const bytes &b)
  {
    put(0x400, 4);
    put(b.size(), 2);
    payload.insert(payload.end(), b.begin(), b.end());
    noar++;
    return *this;
  }
  // type info SINT/UINT with the width code (1 = 8 bit ... 4 = 64 bit)
  message &arg_int(int64_t v, int tyle, bool is_signed = true)
  {
    put((is_signed ? 0x20 : 0x40) | tyle, 4);
    put((uint64_t)v, 1 << (tyle - 1));
    noar++;
    return *this;
  }
  message &arg_bool(bool v)
  {
    put(0x11, 4);
    put(v ? 1 : 0, 1);
    noar++;
    return *this;
  }
  message &arg_double(double d)
  {
    uint64_t v;
    memcpy(&v, &d, 8);
    put(0x84, 4);
    put(v, 8);
    noar++;
    return *this;
  }
};

inline void put_id(bytes &out, const std::string &id)
{
  for (int i = 0; i < 4; i++)
    out.push_back(i < (int)id.size() ? (uint8_t)id[i] : 0);
}

inline void put_be(bytes &out, uint64_t v, int n)
{
  for (int i = n - 1; i >= 0; i--)
    out.push_back((uint8_t)(v >> (8 * i)));
}

inline void put_le(bytes &out, uint64_t v, int n)
{
  for (int i = 0; i < n; i++)
    out.push_back((uint8_t)(v >> (8 * i)));
}

inline bytes encode(const message &m)
{
  bytes out = {'D', 'L', 'T', 0x01};
  put_le(out, m.seconds, 4);
  put_le(out, (uint32_t)m.microseconds, 4);
  put_id(out, m.storage_ecu);
  size_t len = 4 + ((m.htyp & WEID) ? 4 : 0) + ((m.htyp & WSID) ? 4 : 0) +
               ((m.htyp & WTMS) ? 4 : 0) + ((m.htyp & UEH) ? 10 : 0) + m.payload.size();
  out.push_back(m.htyp);
  out.push_back(m.mcnt);
  put_be(out, len, 2);
  if (m.htyp & WEID)
    put_id(out, m.ecu);
  if (m.htyp & WSID)
    put_be(out, m.session, 4);
  if (m.htyp & WTMS)
    put_be(out, m.timestamp, 4);
  if (m.htyp & UEH) {
    out.push_back(m.msin);
    out.push_back((uint8_t)m.noar);
    put_id(out, m.apid);
    put_id(out, m.ctid);
  }
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

// A verbose info message with one string argument, numbered in its text.
inline message text_message(const std::string &apid, const std::string &ctid, int n,
                            uint8_t htyp = V1 | UEH | WEID | WSID | WTMS)
{
  message m;
  m.htyp = htyp;
  m.apid = apid;
  m.ctid = ctid;
  m.mcnt = (uint8_t)n;
  m.seconds += (uint32_t)n;
  m.timestamp += (uint32_t)n * 10;
  if (htyp & UEH) {
    m.arg_string("message " + std::to_string(n));
  } else {
    m.put(1000 + n, 4); // non-verbose: message id, then data
    std::string data = "data " + std::to_string(n);
    m.payload.insert(m.payload.end(), data.begin(), data.end());
  }
  return m;
}

} // namespace fixture

#endif
