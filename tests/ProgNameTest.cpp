/*
 * Checks that the program name is cut at the caller's span without writing past it, and that the
 * year is 2024.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ProgName.h"
#include "VersionDate.h"

TEST(ProgName, TheNameAndVersionCutAtTheCallersArray) {
  std::array<char, 12> buffer;
  buffer.fill('#');
  ProgName::GetProgramName(std::span<char>(buffer).first(10));
  EXPECT_EQ(std::string(buffer.data(), 10), "Tolvar 2.8");
  EXPECT_EQ(buffer[10], '#'); // no terminator, nothing past the array

  std::array<char, 32> whole;
  whole.fill('#');
  ProgName::GetProgramName(whole);
  EXPECT_EQ(std::string(whole.data()), "Tolvar 2.87-0011");
  // Sixteen characters and the terminator take indices 0 to 16.
  EXPECT_EQ(whole[17], '#');
}

TEST(VersionDate, YearIsTheFirstFourCharactersOfTheDate) {
  VersionDate::FourChar y = VersionDate::year();
  EXPECT_EQ(std::string(y.data(), y.size()), "2024");
}
