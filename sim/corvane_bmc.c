/*
 * corvane_bmc.c - ipmi_sim module (loaded by "loadlib" in lan.conf) that adds
 * what the stock simulator lacks for a Supermicro-like BMC:
 *
 *   - DCMI Get Power Reading (netfn 0x2c, group extension 0xdc, cmd 0x02)
 *     and a minimal Get DCMI Capabilities Info (cmd 0x01, parameter 1).
 *   - A full Get Chassis Status: ipmi_sim answers only the power bit, so the
 *     fault lines of "ipmitool chassis status" would always read false.
 *   - "Reading unavailable" for chosen sensors (ipmitool: ns / No Reading);
 *     ipmi_sim never sets that bit by itself.
 *   - Supermicro's OEM Get Board ID, which ipmitool asks for memory events.
 *   - The SEL clock: ipmi_sim stamps entries with CLOCK_MONOTONIC plus an
 *     offset, i.e. 1970 dates, until a Set SEL Time arrives.
 *
 * Commands it adds to the emulator language (command file and console);
 * numbers are decimal or 0x-hex:
 *
 *   dcmi_power <mc> <current> <min> <max> <avg> [<period_s> [<active 0|1>]]
 *   chassis_status <mc> <byte1> <byte2> <byte3> [<byte4>]
 *       the four data bytes of Get Chassis Status, as the IPMI standard lays
 *       them out (byte1: bit0 power on, bit1 overload, bit2 interlock,
 *       bit3 main power fault, bit4 power control fault, bits5-6 restore
 *       policy; byte2: last power event; byte3: bit0 intrusion, bit1 front
 *       panel lockout, bit2 drive fault, bit3 cooling/fan fault, bit6
 *       identify supported; byte4: front panel buttons). It also hooks
 *       chassis power control, so "ipmitool chassis power off" works.
 *   sensor_no_reading <mc> <lun> <sensor> <0|1>
 *   sel_clock <mc> now|<unix seconds>
 *   board_id <mc> <id>     answer of the Supermicro OEM Get Board ID
 *
 * Build: gcc -shared -fPIC -O2 -Wall -o corvane_bmc.so corvane_bmc.c
 * The ipmi_* symbols come from the ipmi_sim executable at dlopen time.
 */
#include <OpenIPMI/ipmi_err.h>
#include <OpenIPMI/ipmi_msgbits.h>
#include <OpenIPMI/mcserv.h>
#include <OpenIPMI/serv.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Exported by ipmi_sim, absent from the installed headers. */
extern void ipmi_emu_handle_msg(emu_data_t *emu, lmc_data_t *srcmc, msg_t *omsg,
                                unsigned char *ordata, unsigned int *ordata_len);
extern cmd_handler_f sensor_event_netfn_handlers[256];

#define DCMI_GROUP 0xdc

static struct {
  uint16_t current, minimum, maximum, average;
  uint32_t period_ms;
  int active;
} power = {0, 0, 0, 0, 1000, 1};

static unsigned char chassis[4] = {0x01, 0x00, 0x40, 0x00};

static unsigned char no_reading[4][256];
static cmd_handler_f stock_get_sensor_reading;

static void le16(unsigned char *p, uint16_t v) {
  p[0] = v & 0xff;
  p[1] = v >> 8;
}

static void le32(unsigned char *p, uint32_t v) {
  le16(p, v & 0xffff);
  le16(p + 2, v >> 16);
}

static void reply_cc(unsigned char *rdata, unsigned int *rdata_len, unsigned char cc) {
  rdata[0] = cc;
  *rdata_len = 1;
}

static void dcmi_handler(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
                         void *cb_data) {
  (void)cb_data;
  switch (msg->cmd) {
    case 0x01: /* Get DCMI Capabilities Info: supported capabilities only */
      if (msg->len < 2) {
        reply_cc(rdata, rdata_len, IPMI_REQUEST_DATA_LENGTH_INVALID_CC);
        return;
      }
      if (msg->data[1] != 1) {
        reply_cc(rdata, rdata_len, IPMI_INVALID_DATA_FIELD_CC);
        return;
      }
      rdata[0] = 0;
      rdata[1] = DCMI_GROUP;
      rdata[2] = 1; /* DCMI 1.5 */
      rdata[3] = 5;
      rdata[4] = 2; /* parameter revision */
      rdata[5] = 0;
      rdata[6] = 0x01; /* power management */
      rdata[7] = 0x0f; /* identification, SEL logging, chassis power, temperature */
      rdata[8] = 0x08; /* out-of-band LAN channel */
      *rdata_len = 9;
      return;

    case 0x02: /* Get Power Reading, mode 1 (system power statistics) */
      if (msg->len < 4) {
        reply_cc(rdata, rdata_len, IPMI_REQUEST_DATA_LENGTH_INVALID_CC);
        return;
      }
      if (msg->data[1] != 0x01) {
        reply_cc(rdata, rdata_len, IPMI_INVALID_DATA_FIELD_CC);
        return;
      }
      rdata[0] = 0;
      rdata[1] = DCMI_GROUP;
      le16(rdata + 2, power.current);
      le16(rdata + 4, power.minimum);
      le16(rdata + 6, power.maximum);
      le16(rdata + 8, power.average);
      le32(rdata + 10, (uint32_t)time(NULL));
      le32(rdata + 14, power.period_ms);
      rdata[18] = power.active ? 0x40 : 0x00;
      *rdata_len = 19;
      return;

    default:
      handle_invalid_cmd(mc, rdata, rdata_len);
  }
}

/*
 * Supermicro OEM "Get Board ID" (netfn 0x30, cmd 0x21). ipmitool asks for it
 * to name the DIMM of a memory event in "sel list"; unanswered it prints
 * "Get Board ID command failed" on stderr. A real board answers its product
 * id, little-endian.
 */
static uint16_t board_id;

static void board_id_handler(lmc_data_t *mc, msg_t *msg, unsigned char *rdata,
                             unsigned int *rdata_len, void *cb_data) {
  (void)mc;
  (void)msg;
  (void)cb_data;
  rdata[0] = 0;
  le16(rdata + 1, board_id);
  *rdata_len = 3;
}

static void chassis_status_handler(lmc_data_t *mc, msg_t *msg, unsigned char *rdata,
                                   unsigned int *rdata_len, void *cb_data) {
  (void)mc;
  (void)msg;
  (void)cb_data;
  rdata[0] = 0;
  memcpy(rdata + 1, chassis, sizeof(chassis));
  *rdata_len = 1 + sizeof(chassis);
}

static int chassis_control_set(lmc_data_t *mc, int op, unsigned char *val, void *cb_data) {
  (void)mc;
  (void)cb_data;
  if (op == CHASSIS_CONTROL_POWER) {
    if (*val && !(chassis[0] & 0x01))
      chassis[1] = 0x10; /* last power-on came from an IPMI command */
    chassis[0] = (chassis[0] & ~0x01) | (*val ? 0x01 : 0x00);
  } else if (op == CHASSIS_CONTROL_GRACEFUL_SHUTDOWN) {
    chassis[0] &= ~0x01;
  }
  return 0; /* reset, boot options, identify: accepted, nothing to model */
}

static int chassis_control_get(lmc_data_t *mc, int op, unsigned char *val, void *cb_data) {
  (void)mc;
  (void)cb_data;
  *val = op == CHASSIS_CONTROL_POWER ? (chassis[0] & 0x01) : 0;
  return 0;
}

static void get_sensor_reading_handler(lmc_data_t *mc, msg_t *msg, unsigned char *rdata,
                                       unsigned int *rdata_len, void *cb_data) {
  stock_get_sensor_reading(mc, msg, rdata, rdata_len, cb_data);
  if (msg->len >= 1 && *rdata_len >= 3 && rdata[0] == 0 &&
      no_reading[msg->rs_lun & 3][msg->data[0]])
    rdata[2] |= 0x20;
}

/*
 * Reads the next token as a number. A missing optional token gives ENOENT;
 * every real error is printed with the "**" prefix that start's dry run
 * looks for.
 */
static int take_number(emu_out_t *out, char **toks, const char *what, int optional,
                       unsigned long max, unsigned long *v) {
  const char *s = mystrtok(NULL, " \t\n", toks);
  char *end;

  if (!s) {
    if (optional) return ENOENT;
    out->eprintf(out, "**Missing %s\n", (char *)what);
    return EINVAL;
  }
  errno = 0;
  *v = strtoul(s, &end, 0);
  if (errno || *end || *v > max) {
    out->eprintf(out, "**Invalid %s: %s\n", (char *)what, (char *)s);
    return EINVAL;
  }
  return 0;
}

static int cmd_dcmi_power(emu_out_t *out, emu_data_t *emu, lmc_data_t *mc, char **toks) {
  static const char *what[6] = {"current power", "minimum power",   "maximum power",
                                "average power", "sampling period", "active flag"};
  static const unsigned long max[6] = {0xffff, 0xffff, 0xffff, 0xffff, 3600000, 1};
  unsigned long v[6] = {0, 0, 0, 0, power.period_ms / 1000, power.active};
  int i, rv;

  (void)emu;
  (void)mc;
  for (i = 0; i < 6; i++) {
    rv = take_number(out, toks, what[i], i >= 4, max[i], &v[i]);
    if (rv == ENOENT) break;
    if (rv) return rv;
  }
  power.current = v[0];
  power.minimum = v[1];
  power.maximum = v[2];
  power.average = v[3];
  power.period_ms = v[4] * 1000;
  power.active = v[5];
  return 0;
}

static int cmd_chassis_status(emu_out_t *out, emu_data_t *emu, lmc_data_t *mc, char **toks) {
  unsigned long v[4] = {0, 0, 0, chassis[3]};
  int i, rv;

  (void)emu;
  for (i = 0; i < 4; i++) {
    rv = take_number(out, toks, "chassis status byte", i == 3, 0xff, &v[i]);
    if (rv == ENOENT) break;
    if (rv) return rv;
  }
  for (i = 0; i < 4; i++) chassis[i] = v[i];
  ipmi_mc_set_chassis_control_func(mc, chassis_control_set, chassis_control_get, NULL);
  return 0;
}

static int cmd_sensor_no_reading(emu_out_t *out, emu_data_t *emu, lmc_data_t *mc, char **toks) {
  unsigned long lun, num, on;
  int rv;

  (void)emu;
  (void)mc;
  rv = take_number(out, toks, "LUN", 0, 3, &lun);
  if (!rv) rv = take_number(out, toks, "sensor number", 0, 255, &num);
  if (!rv) rv = take_number(out, toks, "flag", 0, 1, &on);
  if (rv) return rv;
  no_reading[lun][num] = on;
  return 0;
}

static int cmd_sel_clock(emu_out_t *out, emu_data_t *emu, lmc_data_t *mc, char **toks) {
  const char *s = mystrtok(NULL, " \t\n", toks);
  unsigned char data[4], rdata[IPMI_SIM_MAX_MSG_LENGTH];
  unsigned int rlen = sizeof(rdata);
  unsigned long t;
  char *end;
  msg_t msg;

  if (!s) {
    out->eprintf(out, "**Missing time (now or unix seconds)\n");
    return EINVAL;
  }
  if (strcmp(s, "now") == 0) {
    t = (unsigned long)time(NULL);
  } else {
    t = strtoul(s, &end, 0);
    if (*end || t > 0xffffffffUL) {
      out->eprintf(out, "**Invalid time: %s\n", (char *)s);
      return EINVAL;
    }
  }
  /* Go through the simulator's own Set SEL Time so its offset is right. */
  le32(data, (uint32_t)t);
  memset(&msg, 0, sizeof(msg));
  msg.netfn = IPMI_STORAGE_NETFN;
  msg.cmd = IPMI_SET_SEL_TIME_CMD;
  msg.data = data;
  msg.len = sizeof(data);
  ipmi_emu_handle_msg(emu, mc, &msg, rdata, &rlen);
  if (rlen < 1 || rdata[0] != 0) {
    out->eprintf(out, "**Set SEL Time failed (cc 0x%x); enable the MC and its SEL first\n",
                 rlen ? rdata[0] : 0xff);
    return EINVAL;
  }
  return 0;
}

static int cmd_board_id(emu_out_t *out, emu_data_t *emu, lmc_data_t *mc, char **toks) {
  unsigned long v;
  int rv;

  (void)emu;
  (void)mc;
  rv = take_number(out, toks, "board id", 0, 0xffff, &v);
  if (!rv) board_id = v;
  return rv;
}

int ipmi_sim_module_print_version(sys_data_t *sys, char *options) {
  (void)sys;
  (void)options;
  printf("corvane_bmc 1 (DCMI power reading, chassis status, no-reading sensors, SEL clock)\n");
  return 0;
}

int ipmi_sim_module_init(sys_data_t *sys, const char *options) {
  int rv;

  (void)sys;
  (void)options;
  ipmi_emu_register_group_extension_handler(DCMI_GROUP, dcmi_handler, NULL);
  rv = ipmi_emu_register_cmd_handler(IPMI_CHASSIS_NETFN, IPMI_GET_CHASSIS_STATUS_CMD,
                                     chassis_status_handler, NULL);
  stock_get_sensor_reading = sensor_event_netfn_handlers[IPMI_GET_SENSOR_READING_CMD];
  if (!rv && !stock_get_sensor_reading) rv = ENOSYS;
  if (!rv)
    rv = ipmi_emu_register_cmd_handler(IPMI_SENSOR_EVENT_NETFN, IPMI_GET_SENSOR_READING_CMD,
                                       get_sensor_reading_handler, NULL);
  if (!rv) rv = ipmi_emu_register_cmd_handler(0x30, 0x21, board_id_handler, NULL);
  if (!rv) rv = ipmi_emu_add_cmd("board_id", MC, cmd_board_id);
  if (!rv) rv = ipmi_emu_add_cmd("dcmi_power", MC, cmd_dcmi_power);
  if (!rv) rv = ipmi_emu_add_cmd("chassis_status", MC, cmd_chassis_status);
  if (!rv) rv = ipmi_emu_add_cmd("sensor_no_reading", MC, cmd_sensor_no_reading);
  if (!rv) rv = ipmi_emu_add_cmd("sel_clock", MC, cmd_sel_clock);
  return rv;
}
