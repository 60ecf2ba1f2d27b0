/*
 * rmcpplus_shim.c - LD_PRELOAD wrapper around ipmi_sim's LAN packet entry.
 *
 * ipmitool -I lanplus without -C opens every connection with "Get Channel
 * Cipher Suites" sent outside a session in RMCP+ framing (auth type 6,
 * payload type 0, session id 0). ipmi_sim 2.0.33 drops such packets without
 * a word, so ipmitool retries for about 10 s, prints "Unable to Get Channel
 * Cipher Suites" and only then falls back to suite 3. This wrapper re-frames
 * exactly that packet shape as the equivalent IPMI 1.5 session-less packet;
 * ipmi_sim answers it and ipmitool, which accepts the 1.5 reply, goes on at
 * once. Every other packet passes untouched.
 *
 * With CORVANE_SIM_DELAY_MS set, every packet also waits that long before it
 * is handled: a slow BMC for the fleet tests and benchmarks.
 *
 * Build: gcc -shared -fPIC -O2 -Wall -o rmcpplus_shim.so rmcpplus_shim.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct lanserv_data_s lanserv_data_t;
typedef void (*lan_msg_handler)(lanserv_data_t *lan, uint8_t *data, int len, void *from_addr,
                                int from_len);

static long delay_ms;

/* ipmi_sim starts shells (the LAN config program); keep them clean. */
__attribute__((constructor)) static void drop_preload(void) {
  const char *d = getenv("CORVANE_SIM_DELAY_MS");
  if (d) delay_ms = strtol(d, NULL, 10);
  unsetenv("LD_PRELOAD");
  unsetenv("CORVANE_SIM_DELAY_MS");
}

enum {
  RMCP_LEN = 4,      /* version, reserved, sequence, class */
  V20_HDR = 12,      /* auth type, payload type, session id, seq, length(2) */
  V15_HDR = 10,      /* auth type, seq, session id, length(1) */
  MAX_PAYLOAD = 255, /* the 1.5 length field is one byte */
};

void ipmi_handle_lan_msg(lanserv_data_t *lan, uint8_t *data, int len, void *from_addr,
                         int from_len) {
  static lan_msg_handler next;
  const uint8_t *s;
  unsigned int plen;
  uint8_t v15[RMCP_LEN + V15_HDR + MAX_PAYLOAD];

  if (!next) next = (lan_msg_handler)dlsym(RTLD_NEXT, "ipmi_handle_lan_msg");
  if (delay_ms > 0) {
    struct timespec ts = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
  }

  if (len < RMCP_LEN + V20_HDR || data[3] != 0x07) goto pass;
  s = data + RMCP_LEN;
  if (s[0] != 0x06 || s[1] != 0x00 || (s[2] | s[3] | s[4] | s[5]) != 0) goto pass;
  plen = s[10] | (s[11] << 8);
  if (plen > MAX_PAYLOAD || RMCP_LEN + V20_HDR + plen > (unsigned int)len) goto pass;

  memcpy(v15, data, RMCP_LEN);
  memset(v15 + RMCP_LEN, 0, V15_HDR - 1); /* auth none, seq 0, session 0 */
  v15[RMCP_LEN + V15_HDR - 1] = (uint8_t)plen;
  memcpy(v15 + RMCP_LEN + V15_HDR, s + V20_HDR, plen);
  next(lan, v15, RMCP_LEN + V15_HDR + plen, from_addr, from_len);
  return;

pass:
  next(lan, data, len, from_addr, from_len);
}
