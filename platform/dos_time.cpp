/*
 * Packs a date and time into 32 bits, giving 0 for years outside the DOS range.
 */
#include "platform/files_platform.h"

uint32_t PackDosTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980 || year > 2107) return 0;
  // Seconds are halved to fit five bits: 59 becomes 29.
  const uint32_t time = static_cast<uint32_t>(hour << 11 | minute << 5 | second / 2);
  const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | month << 5 | day);
  return date << 16 | time;
}
