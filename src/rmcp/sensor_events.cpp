/*
 * Maps IPMI sensor type codes and event offsets to the texts ipmitool prints: a sensor type's
 * name, a sensor-specific offset's text (refined by event data 2 where the table has rows for it),
 * or a generic event/reading type's text. Three constexpr tables hold the texts. The two offset
 * tables are searched with std::lower_bound, and static_asserts check at compile time that they
 * stay sorted by the keys those searches assume. EventText chooses the table by event type, and
 * StateTexts turns a reading's asserted-state bits into texts through EventText.
 */
#include "rmcp/sensor_events.h"

#include <algorithm>
#include <tuple>

namespace rmcp {
namespace {

// Indexed directly by sensor type, 00h through 2Ch, 45 entries; SensorTypeName answers Unknown
// past the end, so a new name must be appended in order for its index to match its type.
constexpr std::string_view kSensorTypeNames[] = {
    "reserved",                  // 00h
    "Temperature",               // 01h
    "Voltage",                   // 02h
    "Current",                   // 03h
    "Fan",                       // 04h
    "Physical Security",         // 05h
    "Platform Security",         // 06h
    "Processor",                 // 07h
    "Power Supply",              // 08h
    "Power Unit",                // 09h
    "Cooling Device",            // 0Ah
    "Other",                     // 0Bh
    "Memory",                    // 0Ch
    "Drive Slot / Bay",          // 0Dh
    "POST Memory Resize",        // 0Eh
    "System Firmwares",          // 0Fh
    "Event Logging Disabled",    // 10h
    "Watchdog1",                 // 11h
    "System Event",              // 12h
    "Critical Interrupt",        // 13h
    "Button",                    // 14h
    "Module / Board",            // 15h
    "Microcontroller",           // 16h
    "Add-in Card",               // 17h
    "Chassis",                   // 18h
    "Chip Set",                  // 19h
    "Other FRU",                 // 1Ah
    "Cable / Interconnect",      // 1Bh
    "Terminator",                // 1Ch
    "System Boot Initiated",     // 1Dh
    "Boot Error",                // 1Eh
    "OS Boot",                   // 1Fh
    "OS Critical Stop",          // 20h
    "Slot / Connector",          // 21h
    "System ACPI Power State",   // 22h
    "Watchdog2",                 // 23h
    "Platform Alert",            // 24h
    "Entity Presence",           // 25h
    "Monitor ASIC",              // 26h
    "LAN",                       // 27h
    "Management Subsys Health",  // 28h
    "Battery",                   // 29h
    "Session Audit",             // 2Ah
    "Version Change",            // 2Bh
    "FRU State",                 // 2Ch
};

// One row of the sensor-specific table; rows sharing sensor type and offset form a group that
// Specific scans as a whole.
struct SpecificText {
  // First sort key; together with offset it forms the pair the binary search in Specific looks
  // for.
  uint8_t sensorType;
  // Second sort key, the event's offset within the sensor type.
  uint8_t offset;
  // Event data 2 this text is for; 0xff: any value, or none given. Within
  // one offset the entries for given values come first.
  uint8_t data2;
  // May be empty: EventText returns such a text as found, StateTexts drops it.
  std::string_view text;
};

// Table 42-3's sensor-specific offsets as ipmitool words them; offsets it
// has no text for are absent. Sorted by type and offset. Session Audit
// (2Ah) has no texts in ipmitool 1.8.19, and Version Change's firmware
// offsets (2Bh: 1, 7) have texts only for given event data 2; System
// Firmwares' offset 15 is an entry with an empty text.
constexpr SpecificText kSpecific[] = {
    {0x05, 0, 0xff, "General Chassis intrusion"},
    {0x05, 1, 0xff, "Drive Bay intrusion"},
    {0x05, 2, 0xff, "I/O Card area intrusion"},
    {0x05, 3, 0xff, "Processor area intrusion"},
    {0x05, 4, 0xff, "System unplugged from LAN"},
    {0x05, 5, 0xff, "Unauthorized dock"},
    {0x05, 6, 0xff, "FAN area intrusion"},
    {0x06, 0, 0xff, "Front Panel Lockout violation attempted"},
    {0x06, 1, 0xff, "Pre-boot password violation - user password"},
    {0x06, 2, 0xff, "Pre-boot password violation - setup password"},
    {0x06, 3, 0xff, "Pre-boot password violation - network boot password"},
    {0x06, 4, 0xff, "Other pre-boot password violation"},
    {0x06, 5, 0xff, "Out-of-band access password violation"},
    {0x07, 0, 0xff, "IERR"},
    {0x07, 1, 0xff, "Thermal Trip"},
    {0x07, 2, 0xff, "FRB1/BIST failure"},
    {0x07, 3, 0xff, "FRB2/Hang in POST failure"},
    {0x07, 4, 0xff, "FRB3/Processor startup/init failure"},
    {0x07, 5, 0xff, "Configuration Error"},
    {0x07, 6, 0xff, "SM BIOS Uncorrectable CPU-complex Error"},
    {0x07, 7, 0xff, "Presence detected"},
    {0x07, 8, 0xff, "Disabled"},
    {0x07, 9, 0xff, "Terminator presence detected"},
    {0x07, 10, 0xff, "Throttled"},
    {0x07, 11, 0xff, "Uncorrectable machine check exception"},
    {0x07, 12, 0xff, "Correctable machine check error"},
    {0x08, 0, 0xff, "Presence detected"},
    {0x08, 1, 0xff, "Failure detected"},
    {0x08, 2, 0xff, "Predictive failure"},
    {0x08, 3, 0xff, "Power Supply AC lost"},
    {0x08, 4, 0xff, "AC lost or out-of-range"},
    {0x08, 5, 0xff, "AC out-of-range, but present"},
    {0x08, 6, 0x00, "Config Error: Vendor Mismatch"},
    {0x08, 6, 0x01, "Config Error: Revision Mismatch"},
    {0x08, 6, 0x02, "Config Error: Processor Missing"},
    {0x08, 6, 0x03, "Config Error: Power Supply Rating Mismatch"},
    {0x08, 6, 0x04, "Config Error: Voltage Rating Mismatch"},
    {0x08, 6, 0xff, "Config Error"},
    {0x08, 7, 0xff, "Power Supply Inactive"},
    {0x09, 0, 0xff, "Power off/down"},
    {0x09, 1, 0xff, "Power cycle"},
    {0x09, 2, 0xff, "240VA power down"},
    {0x09, 3, 0xff, "Interlock power down"},
    {0x09, 4, 0xff, "AC lost"},
    {0x09, 5, 0xff, "Soft-power control failure"},
    {0x09, 6, 0xff, "Failure detected"},
    {0x09, 7, 0xff, "Predictive failure"},
    {0x0c, 0, 0xff, "Correctable ECC"},
    {0x0c, 1, 0xff, "Uncorrectable ECC"},
    {0x0c, 2, 0xff, "Parity"},
    {0x0c, 3, 0xff, "Memory Scrub Failed"},
    {0x0c, 4, 0xff, "Memory Device Disabled"},
    {0x0c, 5, 0xff, "Correctable ECC logging limit reached"},
    {0x0c, 6, 0xff, "Presence Detected"},
    {0x0c, 7, 0xff, "Configuration Error"},
    {0x0c, 8, 0xff, "Spare"},
    {0x0c, 9, 0xff, "Throttled"},
    {0x0c, 10, 0xff, "Critical Overtemperature"},
    {0x0d, 0, 0xff, "Drive Present"},
    {0x0d, 1, 0xff, "Drive Fault"},
    {0x0d, 2, 0xff, "Predictive Failure"},
    {0x0d, 3, 0xff, "Hot Spare"},
    {0x0d, 4, 0xff, "Parity Check In Progress"},
    {0x0d, 5, 0xff, "In Critical Array"},
    {0x0d, 6, 0xff, "In Failed Array"},
    {0x0d, 7, 0xff, "Rebuild In Progress"},
    {0x0d, 8, 0xff, "Rebuild Aborted"},
    {0x0f, 0, 0x00, "Unspecified"},
    {0x0f, 0, 0x01, "No system memory installed"},
    {0x0f, 0, 0x02, "No usable system memory"},
    {0x0f, 0, 0x03, "Unrecoverable IDE device failure"},
    {0x0f, 0, 0x04, "Unrecoverable system-board failure"},
    {0x0f, 0, 0x05, "Unrecoverable diskette failure"},
    {0x0f, 0, 0x06, "Unrecoverable hard-disk controller failure"},
    {0x0f, 0, 0x07, "Unrecoverable PS/2 or USB keyboard failure"},
    {0x0f, 0, 0x08, "Removable boot media not found"},
    {0x0f, 0, 0x09, "Unrecoverable video controller failure"},
    {0x0f, 0, 0x0a, "No video device selected"},
    {0x0f, 0, 0x0b, "BIOS corruption detected"},
    {0x0f, 0, 0x0c, "CPU voltage mismatch"},
    {0x0f, 0, 0x0d, "CPU speed mismatch failure"},
    {0x0f, 0, 0xff, "Unknown Error"},
    {0x0f, 1, 0x00, "Unspecified"},
    {0x0f, 1, 0x01, "Memory initialization"},
    {0x0f, 1, 0x02, "Hard-disk initialization"},
    {0x0f, 1, 0x03, "Secondary CPU Initialization"},
    {0x0f, 1, 0x04, "User authentication"},
    {0x0f, 1, 0x05, "User-initiated system setup"},
    {0x0f, 1, 0x06, "USB resource configuration"},
    {0x0f, 1, 0x07, "PCI resource configuration"},
    {0x0f, 1, 0x08, "Option ROM initialization"},
    {0x0f, 1, 0x09, "Video initialization"},
    {0x0f, 1, 0x0a, "Cache initialization"},
    {0x0f, 1, 0x0b, "SMBus initialization"},
    {0x0f, 1, 0x0c, "Keyboard controller initialization"},
    {0x0f, 1, 0x0d, "Management controller initialization"},
    {0x0f, 1, 0x0e, "Docking station attachment"},
    {0x0f, 1, 0x0f, "Enabling docking station"},
    {0x0f, 1, 0x10, "Docking station ejection"},
    {0x0f, 1, 0x11, "Disabling docking station"},
    {0x0f, 1, 0x12, "Calling operating system wake-up vector"},
    {0x0f, 1, 0x13, "System boot initiated"},
    {0x0f, 1, 0x14, "Motherboard initialization"},
    {0x0f, 1, 0x15, "reserved"},
    {0x0f, 1, 0x16, "Floppy initialization"},
    {0x0f, 1, 0x17, "Keyboard test"},
    {0x0f, 1, 0x18, "Pointing device test"},
    {0x0f, 1, 0x19, "Primary CPU initialization"},
    {0x0f, 1, 0xff, "Unknown Hang"},
    {0x0f, 2, 0x00, "Unspecified"},
    {0x0f, 2, 0x01, "Memory initialization"},
    {0x0f, 2, 0x02, "Hard-disk initialization"},
    {0x0f, 2, 0x03, "Secondary CPU Initialization"},
    {0x0f, 2, 0x04, "User authentication"},
    {0x0f, 2, 0x05, "User-initiated system setup"},
    {0x0f, 2, 0x06, "USB resource configuration"},
    {0x0f, 2, 0x07, "PCI resource configuration"},
    {0x0f, 2, 0x08, "Option ROM initialization"},
    {0x0f, 2, 0x09, "Video initialization"},
    {0x0f, 2, 0x0a, "Cache initialization"},
    {0x0f, 2, 0x0b, "SMBus initialization"},
    {0x0f, 2, 0x0c, "Keyboard controller initialization"},
    {0x0f, 2, 0x0d, "Management controller initialization"},
    {0x0f, 2, 0x0e, "Docking station attachment"},
    {0x0f, 2, 0x0f, "Enabling docking station"},
    {0x0f, 2, 0x10, "Docking station ejection"},
    {0x0f, 2, 0x11, "Disabling docking station"},
    {0x0f, 2, 0x12, "Calling operating system wake-up vector"},
    {0x0f, 2, 0x13, "System boot initiated"},
    {0x0f, 2, 0x14, "Motherboard initialization"},
    {0x0f, 2, 0x15, "reserved"},
    {0x0f, 2, 0x16, "Floppy initialization"},
    {0x0f, 2, 0x17, "Keyboard test"},
    {0x0f, 2, 0x18, "Pointing device test"},
    {0x0f, 2, 0x19, "Primary CPU initialization"},
    {0x0f, 2, 0xff, "Unknown Progress"},
    {0x0f, 15, 0xff, ""},
    {0x10, 0, 0xff, "Correctable memory error logging disabled"},
    {0x10, 1, 0xff, "Event logging disabled"},
    {0x10, 2, 0xff, "Log area reset/cleared"},
    {0x10, 3, 0xff, "All event logging disabled"},
    {0x10, 4, 0xff, "Log full"},
    {0x10, 5, 0xff, "Log almost full"},
    {0x11, 0, 0xff, "BIOS Reset"},
    {0x11, 1, 0xff, "OS Reset"},
    {0x11, 2, 0xff, "OS Shut Down"},
    {0x11, 3, 0xff, "OS Power Down"},
    {0x11, 4, 0xff, "OS Power Cycle"},
    {0x11, 5, 0xff, "OS NMI/Diag Interrupt"},
    {0x11, 6, 0xff, "OS Expired"},
    {0x11, 7, 0xff, "OS pre-timeout Interrupt"},
    {0x12, 0, 0xff, "System Reconfigured"},
    {0x12, 1, 0xff, "OEM System boot event"},
    {0x12, 2, 0xff, "Undetermined system hardware failure"},
    {0x12, 3, 0xff, "Entry added to auxiliary log"},
    {0x12, 4, 0xff, "PEF Action"},
    {0x12, 5, 0xff, "Timestamp Clock Sync"},
    {0x13, 0, 0xff, "NMI/Diag Interrupt"},
    {0x13, 1, 0xff, "Bus Timeout"},
    {0x13, 2, 0xff, "I/O Channel check NMI"},
    {0x13, 3, 0xff, "Software NMI"},
    {0x13, 4, 0xff, "PCI PERR"},
    {0x13, 5, 0xff, "PCI SERR"},
    {0x13, 6, 0xff, "EISA failsafe timeout"},
    {0x13, 7, 0xff, "Bus Correctable error"},
    {0x13, 8, 0xff, "Bus Uncorrectable error"},
    {0x13, 9, 0xff, "Fatal NMI"},
    {0x13, 10, 0xff, "Bus Fatal Error"},
    {0x13, 11, 0xff, "Bus Degraded"},
    {0x14, 0, 0xff, "Power Button pressed"},
    {0x14, 1, 0xff, "Sleep Button pressed"},
    {0x14, 2, 0xff, "Reset Button pressed"},
    {0x14, 3, 0xff, "FRU Latch"},
    {0x14, 4, 0xff, "FRU Service"},
    {0x19, 0, 0xff, "Soft Power Control Failure"},
    {0x19, 1, 0xff, "Thermal Trip"},
    {0x1b, 0, 0xff, "Connected"},
    {0x1b, 1, 0xff, "Config Error"},
    {0x1d, 0, 0xff, "Initiated by power up"},
    {0x1d, 1, 0xff, "Initiated by hard reset"},
    {0x1d, 2, 0xff, "Initiated by warm reset"},
    {0x1d, 3, 0xff, "User requested PXE boot"},
    {0x1d, 4, 0xff, "Automatic boot to diagnostic"},
    {0x1d, 5, 0xff, "OS initiated hard reset"},
    {0x1d, 6, 0xff, "OS initiated warm reset"},
    {0x1d, 7, 0xff, "System Restart"},
    {0x1e, 0, 0xff, "No bootable media"},
    {0x1e, 1, 0xff, "Non-bootable disk in drive"},
    {0x1e, 2, 0xff, "PXE server not found"},
    {0x1e, 3, 0xff, "Invalid boot sector"},
    {0x1e, 4, 0xff, "Timeout waiting for selection"},
    {0x1f, 0, 0xff, "A: boot completed"},
    {0x1f, 1, 0xff, "C: boot completed"},
    {0x1f, 2, 0xff, "PXE boot completed"},
    {0x1f, 3, 0xff, "Diagnostic boot completed"},
    {0x1f, 4, 0xff, "CD-ROM boot completed"},
    {0x1f, 5, 0xff, "ROM boot completed"},
    {0x1f, 6, 0xff, "boot completed - device not specified"},
    {0x1f, 7, 0xff, "Installation started"},
    {0x1f, 8, 0xff, "Installation completed"},
    {0x1f, 9, 0xff, "Installation aborted"},
    {0x1f, 10, 0xff, "Installation failed"},
    {0x20, 0, 0xff, "Error during system startup"},
    {0x20, 1, 0xff, "Run-time critical stop"},
    {0x20, 2, 0xff, "OS graceful stop"},
    {0x20, 3, 0xff, "OS graceful shutdown"},
    {0x20, 4, 0xff, "PEF initiated soft shutdown"},
    {0x20, 5, 0xff, "Agent not responding"},
    {0x21, 0, 0xff, "Fault Status"},
    {0x21, 1, 0xff, "Identify Status"},
    {0x21, 2, 0xff, "Device Installed"},
    {0x21, 3, 0xff, "Ready for Device Installation"},
    {0x21, 4, 0xff, "Ready for Device Removal"},
    {0x21, 5, 0xff, "Slot Power is Off"},
    {0x21, 6, 0xff, "Device Removal Request"},
    {0x21, 7, 0xff, "Interlock"},
    {0x21, 8, 0xff, "Slot is Disabled"},
    {0x21, 9, 0xff, "Spare Device"},
    {0x22, 0, 0xff, "S0/G0: working"},
    {0x22, 1, 0xff, "S1: sleeping with system hw & processor context maintained"},
    {0x22, 2, 0xff, "S2: sleeping, processor context lost"},
    {0x22, 3, 0xff, "S3: sleeping, processor & hw context lost, memory retained"},
    {0x22, 4, 0xff, "S4: non-volatile sleep/suspend-to-disk"},
    {0x22, 5, 0xff, "S5/G2: soft-off"},
    {0x22, 6, 0xff, "S4/S5: soft-off"},
    {0x22, 7, 0xff, "G3: mechanical off"},
    {0x22, 8, 0xff, "Sleeping in S1/S2/S3 state"},
    {0x22, 9, 0xff, "G1: sleeping"},
    {0x22, 10, 0xff, "S5: entered by override"},
    {0x22, 11, 0xff, "Legacy ON state"},
    {0x22, 12, 0xff, "Legacy OFF state"},
    {0x22, 14, 0xff, "Unknown"},
    {0x23, 0, 0xff, "Timer expired"},
    {0x23, 1, 0xff, "Hard reset"},
    {0x23, 2, 0xff, "Power down"},
    {0x23, 3, 0xff, "Power cycle"},
    {0x23, 4, 0xff, "reserved"},
    {0x23, 5, 0xff, "reserved"},
    {0x23, 6, 0xff, "reserved"},
    {0x23, 7, 0xff, "reserved"},
    {0x23, 8, 0xff, "Timer interrupt"},
    {0x24, 0, 0xff, "Platform generated page"},
    {0x24, 1, 0xff, "Platform generated LAN alert"},
    {0x24, 2, 0xff, "Platform Event Trap generated"},
    {0x24, 3, 0xff, "Platform generated SNMP trap, OEM format"},
    {0x25, 0, 0xff, "Present"},
    {0x25, 1, 0xff, "Absent"},
    {0x25, 2, 0xff, "Disabled"},
    {0x27, 0, 0xff, "Heartbeat Lost"},
    {0x27, 1, 0xff, "Heartbeat"},
    {0x28, 0, 0xff, "Sensor access degraded or unavailable"},
    {0x28, 1, 0xff, "Controller access degraded or unavailable"},
    {0x28, 2, 0xff, "Management controller off-line"},
    {0x28, 3, 0xff, "Management controller unavailable"},
    {0x28, 4, 0xff, "Sensor failure"},
    {0x28, 5, 0xff, "FRU failure"},
    {0x29, 0, 0xff, "Low"},
    {0x29, 1, 0xff, "Failed"},
    {0x29, 2, 0xff, "Presence Detected"},
    {0x2b, 0, 0xff, "Hardware change detected"},
    {0x2b, 1, 0x00, "Firmware or software change detected"},
    {0x2b, 1, 0x01, "Firmware or software change detected, Mngmt Ctrl Dev Id"},
    {0x2b, 1, 0x02, "Firmware or software change detected, Mngmt Ctrl Firm Rev"},
    {0x2b, 1, 0x03, "Firmware or software change detected, Mngmt Ctrl Dev Rev"},
    {0x2b, 1, 0x04, "Firmware or software change detected, Mngmt Ctrl Manuf Id"},
    {0x2b, 1, 0x05, "Firmware or software change detected, Mngmt Ctrl IPMI Vers"},
    {0x2b, 1, 0x06, "Firmware or software change detected, Mngmt Ctrl Aux Firm Id"},
    {0x2b, 1, 0x07, "Firmware or software change detected, Mngmt Ctrl Firm Boot Block"},
    {0x2b, 1, 0x08, "Firmware or software change detected, Mngmt Ctrl Other"},
    {0x2b, 1, 0x09, "Firmware or software change detected, BIOS/EFI change"},
    {0x2b, 1, 0x0a, "Firmware or software change detected, SMBIOS change"},
    {0x2b, 1, 0x0b, "Firmware or software change detected, O/S change"},
    {0x2b, 1, 0x0c, "Firmware or software change detected, O/S loader change"},
    {0x2b, 1, 0x0d, "Firmware or software change detected, Service Diag change"},
    {0x2b, 1, 0x0e, "Firmware or software change detected, Mngmt SW agent change"},
    {0x2b, 1, 0x0f, "Firmware or software change detected, Mngmt SW App change"},
    {0x2b, 1, 0x10, "Firmware or software change detected, Mngmt SW Middle"},
    {0x2b, 1, 0x11, "Firmware or software change detected, Prog HW Change (FPGA)"},
    {0x2b, 1, 0x12, "Firmware or software change detected, board/FRU module change"},
    {0x2b, 1, 0x13, "Firmware or software change detected, board/FRU component change"},
    {0x2b, 1, 0x14, "Firmware or software change detected, board/FRU replace equ ver"},
    {0x2b, 1, 0x15, "Firmware or software change detected, board/FRU replace new ver"},
    {0x2b, 1, 0x16, "Firmware or software change detected, board/FRU replace old ver"},
    {0x2b, 1, 0x17, "Firmware or software change detected, board/FRU HW conf change"},
    {0x2b, 2, 0xff, "Hardware incompatibility detected"},
    {0x2b, 3, 0xff, "Firmware or software incompatibility detected"},
    {0x2b, 4, 0xff, "Invalid or unsupported hardware version"},
    {0x2b, 5, 0xff, "Invalid or unsupported firmware or software version"},
    {0x2b, 6, 0xff, "Hardware change success"},
    {0x2b, 7, 0x00, "Firmware or software change success"},
    {0x2b, 7, 0x01, "Firmware or software change success, Mngmt Ctrl Dev Id"},
    {0x2b, 7, 0x02, "Firmware or software change success, Mngmt Ctrl Firm Rev"},
    {0x2b, 7, 0x03, "Firmware or software change success, Mngmt Ctrl Dev Rev"},
    {0x2b, 7, 0x04, "Firmware or software change success, Mngmt Ctrl Manuf Id"},
    {0x2b, 7, 0x05, "Firmware or software change success, Mngmt Ctrl IPMI Vers"},
    {0x2b, 7, 0x06, "Firmware or software change success, Mngmt Ctrl Aux Firm Id"},
    {0x2b, 7, 0x07, "Firmware or software change success, Mngmt Ctrl Firm Boot Block"},
    {0x2b, 7, 0x08, "Firmware or software change success, Mngmt Ctrl Other"},
    {0x2b, 7, 0x09, "Firmware or software change success, BIOS/EFI change"},
    {0x2b, 7, 0x0a, "Firmware or software change success, SMBIOS change"},
    {0x2b, 7, 0x0b, "Firmware or software change success, O/S change"},
    {0x2b, 7, 0x0c, "Firmware or software change success, O/S loader change"},
    {0x2b, 7, 0x0d, "Firmware or software change success, Service Diag change"},
    {0x2b, 7, 0x0e, "Firmware or software change success, Mngmt SW agent change"},
    {0x2b, 7, 0x0f, "Firmware or software change success, Mngmt SW App change"},
    {0x2b, 7, 0x10, "Firmware or software change success, Mngmt SW Middle"},
    {0x2b, 7, 0x11, "Firmware or software change success, Prog HW Change (FPGA)"},
    {0x2b, 7, 0x12, "Firmware or software change success, board/FRU module change"},
    {0x2b, 7, 0x13, "Firmware or software change success, board/FRU component change"},
    {0x2b, 7, 0x14, "Firmware or software change success, board/FRU replace equ ver"},
    {0x2b, 7, 0x15, "Firmware or software change success, board/FRU replace new ver"},
    {0x2b, 7, 0x16, "Firmware or software change success, board/FRU replace old ver"},
    {0x2b, 7, 0x17, "Firmware or software change success, board/FRU HW conf change"},
    {0x2c, 0, 0xff, "Not Installed"},
    {0x2c, 1, 0xff, "Inactive"},
    {0x2c, 2, 0xff, "Activation Requested"},
    {0x2c, 3, 0xff, "Activation in Progress"},
    {0x2c, 4, 0xff, "Active"},
    {0x2c, 5, 0xff, "Deactivation Requested"},
    {0x2c, 6, 0xff, "Deactivation in Progress"},
    {0x2c, 7, 0xff, "Communication lost"},
};

// One row of the generic table, keyed by event/reading type and offset only, with no event data 2
// refinement.
struct GenericText {
  uint8_t eventType;
  uint8_t offset;
  std::string_view text;
};

// Table 42-1's generic event/reading types 01h..0Ch. Sorted. ipmitool's
// "going low" texts end in a blank, which it prints; a column trimmed of
// blanks does not show it, so none is kept here.
constexpr GenericText kGeneric[] = {
    {0x01, 0, "Lower Non-critical going low"},
    {0x01, 1, "Lower Non-critical going high"},
    {0x01, 2, "Lower Critical going low"},
    {0x01, 3, "Lower Critical going high"},
    {0x01, 4, "Lower Non-recoverable going low"},
    {0x01, 5, "Lower Non-recoverable going high"},
    {0x01, 6, "Upper Non-critical going low"},
    {0x01, 7, "Upper Non-critical going high"},
    {0x01, 8, "Upper Critical going low"},
    {0x01, 9, "Upper Critical going high"},
    {0x01, 10, "Upper Non-recoverable going low"},
    {0x01, 11, "Upper Non-recoverable going high"},
    {0x02, 0, "Transition to Idle"},
    {0x02, 1, "Transition to Active"},
    {0x02, 2, "Transition to Busy"},
    {0x03, 0, "State Deasserted"},
    {0x03, 1, "State Asserted"},
    {0x04, 0, "Predictive Failure Deasserted"},
    {0x04, 1, "Predictive Failure Asserted"},
    {0x05, 0, "Limit Not Exceeded"},
    {0x05, 1, "Limit Exceeded"},
    {0x06, 0, "Performance Met"},
    {0x06, 1, "Performance Lags"},
    {0x07, 0, "Transition to OK"},
    {0x07, 1, "Transition to Non-critical from OK"},
    {0x07, 2, "Transition to Critical from less severe"},
    {0x07, 3, "Transition to Non-recoverable from less severe"},
    {0x07, 4, "Transition to Non-critical from more severe"},
    {0x07, 5, "Transition to Critical from Non-recoverable"},
    {0x07, 6, "Transition to Non-recoverable"},
    {0x07, 7, "Monitor"},
    {0x07, 8, "Informational"},
    {0x08, 0, "Device Absent"},
    {0x08, 1, "Device Present"},
    {0x09, 0, "Device Disabled"},
    {0x09, 1, "Device Enabled"},
    {0x0a, 0, "Transition to Running"},
    {0x0a, 1, "Transition to In Test"},
    {0x0a, 2, "Transition to Power Off"},
    {0x0a, 3, "Transition to On Line"},
    {0x0a, 4, "Transition to Off Line"},
    {0x0a, 5, "Transition to Off Duty"},
    {0x0a, 6, "Transition to Degraded"},
    {0x0a, 7, "Transition to Power Save"},
    {0x0a, 8, "Install Error"},
    {0x0b, 0, "Fully Redundant"},
    {0x0b, 1, "Redundancy Lost"},
    {0x0b, 2, "Redundancy Degraded"},
    {0x0b, 3, "Non-Redundant: Sufficient from Redundant"},
    {0x0b, 4, "Non-Redundant: Sufficient from Insufficient"},
    {0x0b, 5, "Non-Redundant: Insufficient Resources"},
    {0x0b, 6, "Redundancy Degraded from Fully Redundant"},
    {0x0b, 7, "Redundancy Degraded from Non-Redundant"},
    {0x0c, 0, "D0 Power State"},
    {0x0c, 1, "D1 Power State"},
    {0x0c, 2, "D2 Power State"},
    {0x0c, 3, "D3 Power State"},
};

// Orders rows by type, then offset, then whether data2 is the 0xff catch-all, then data2. Since
// false sorts before true, the given-value rows of each group must precede its catch-all row. For
// example {08h, 6, 0xff} may follow {08h, 6, 04h} but not precede it.
constexpr bool SpecificSorted() {
  return std::is_sorted(std::begin(kSpecific), std::end(kSpecific),
                        [](const auto& a, const auto& b) {
                          return std::tuple(a.sensorType, a.offset, a.data2 == 0xff, a.data2) <
                                 std::tuple(b.sensorType, b.offset, b.data2 == 0xff, b.data2);
                        });
}
// Fails the build when a row is put out of order, which could otherwise let lower_bound in
// Specific land before or past a group.
static_assert(SpecificSorted());
// The same guard for kGeneric on (event type, offset), the key Generic searches with; equal keys
// pass this check, and Generic would then return the first of them.
static_assert(std::is_sorted(std::begin(kGeneric), std::end(kGeneric),
                             [](const auto& a, const auto& b) {
                               return std::tuple(a.eventType, a.offset) <
                                      std::tuple(b.eventType, b.offset);
                             }));

// Returns the row whose data2 equals the given event data 2, else the group's 0xff row, else none.
// Worked: (08h, 6, 02h) gives Config Error: Processor Missing; (08h, 6, 09h) and (08h, 6, none)
// fall back to Config Error; (2Bh, 1, none) has no 0xff row and gives none; any offset of 2Ah
// gives none.
std::optional<std::string_view> Specific(uint8_t sensorType, uint8_t offset,
                                         std::optional<uint8_t> data2) {
  // Compares rows against the (type, offset) pair only, so it lands on the group's first row
  // whatever its data2, or on the next group or the end when the pair is absent.
  auto first =
      std::lower_bound(std::begin(kSpecific), std::end(kSpecific), std::tuple(sensorType, offset),
                       [](const SpecificText& e, const auto& key) {
                         // Projects a row to (type, offset) so the tuple compares like the key;
                         // data2 plays no part in the search.
                         return std::tuple(e.sensorType, e.offset) < key;
                       });
  // The catch-all text seen so far; returned only after the whole group is scanned without an
  // exact data2 match.
  std::optional<std::string_view> any;
  // A linear walk within the group; the largest groups, 0Fh offsets 1 and 2, hold 27 rows each.
  for (auto it = first; it != std::end(kSpecific); ++it) {
    // A row of another type or offset ends the group; when lower_bound landed past the pair this
    // ends the loop on its first row.
    if (it->sensorType != sensorType || it->offset != offset) break;
    // A 0xff row matches any event data 2, including none given.
    if (it->data2 == 0xff) {
      any = it->text;
    } else if (data2 && *data2 == it->data2) {
      // An exact data2 match returns at once, ahead of the catch-all.
      return it->text;
    }
  }
  // None when the group is absent, or when it has only given-value rows and none matched, as for
  // 2Bh offsets 1 and 7 without data2.
  return any;
}

// Worked: (07h, 3) gives Transition to Non-recoverable from less severe; (02h, 3) lands on (03h,
// 0), whose type differs, so none; (0Dh, 0) lands on the end, also none.
std::optional<std::string_view> Generic(uint8_t eventType, uint8_t offset) {
  auto it =
      std::lower_bound(std::begin(kGeneric), std::end(kGeneric), std::tuple(eventType, offset),
                       [](const GenericText& e, const auto& key) {
                         return std::tuple(e.eventType, e.offset) < key;
                       });
  // lower_bound yields the first row not below the key, which is the wanted row only when both
  // fields match. The end check comes first so the row is never read past the table.
  if (it == std::end(kGeneric) || it->eventType != eventType || it->offset != offset)
    return std::nullopt;
  return it->text;
}

}  // namespace

// Types 2Dh and up lie past the table and read Unknown.
std::string_view SensorTypeName(uint8_t sensorType) {
  if (sensorType < std::size(kSensorTypeNames)) return kSensorTypeNames[sensorType];
  return "Unknown";
}

std::optional<std::string_view> EventText(uint8_t sensorType, uint8_t eventType, uint8_t offset,
                                          std::optional<uint8_t> data2) {
  // Offsets above 15 get no text from either table; 15 itself is still looked up, and (0Fh, 15)
  // finds its empty text.
  if (offset > 15) return std::nullopt;
  // Sensor-specific events are looked up by sensor type and offset. Every other event type goes to
  // the generic table, where the sensor type plays no part and any type outside 01h to 0Ch gives
  // none.
  if (eventType == kEventTypeSensorSpecific) return Specific(sensorType, offset, data2);
  return Generic(eventType, offset);
}

// Texts of the asserted states, lowest offset first. Worked: sensor type 08h with the
// sensor-specific event type and states 0x0009 has bits 0 and 3 set, giving Presence detected,
// then Power Supply AC lost.
std::vector<std::string> StateTexts(uint8_t sensorType, uint8_t eventType, uint16_t states) {
  std::vector<std::string> out;
  // Offsets 0 to 14 only, the state bits SensorReading keeps; bit 15 is never read.
  for (uint8_t offset = 0; offset < 15; ++offset) {
    if (!(states & (1u << offset))) continue;
    // A reading has no event data 2, so only catch-all rows apply; an offset whose rows all need a
    // given data2 yields nothing.
    std::optional<std::string_view> text = EventText(sensorType, eventType, offset);
    // Offsets without text and empty texts are skipped rather than shown as blanks, so the result
    // can be shorter than the number of set bits.
    if (text && !text->empty()) out.emplace_back(*text);
  }
  return out;
}

}  // namespace rmcp
