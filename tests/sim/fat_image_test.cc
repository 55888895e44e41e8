// The 9x path against boot sectors that a real formatter wrote: FAT images
// made with mkfs.fat, served through the simulated VWIN32 device.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "sim_test.h"
#include "tests/require_or_skip.h"

namespace {

class FatImage : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Fixed directories are tried in order and the first executable found wins, so the search does
    // not depend on PATH, which often lacks the sbin directories.
    for (const char* Dir : {"/sbin/", "/usr/sbin/", "/usr/bin/", "/bin/"}) {
      std::string Path = std::string(Dir) + "mkfs.fat";
      if (access(Path.c_str(), X_OK) == 0) {
        Mkfs = Path;
        break;
      }
    }
    // Both outcomes of the macro return from SetUp and keep the test body from running, so Format
    // never builds a command from an empty Mkfs.
    REQUIRE_OR_SKIP(!Mkfs.empty(), "mkfs.fat (dosfstools) is not installed");
  }

  // A fresh image of Kib KiB, formatted with Options.
  std::vector<uint8_t> Format(const std::string& Options, int Kib) {
    // Must be a writable array: mkdtemp replaces the X characters in place.
    char Dir[] = "/tmp/spinchk-fat-XXXXXX";
    if (mkdtemp(Dir) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return {};
    }
    std::string Image = std::string(Dir) + "/image";
    // -C creates the image file with the size given in KiB, and --invariant keeps volume ID and
    // times constant, so each run gets the same bytes.
    std::string Command = Mkfs + " -C --invariant " + Options + " " + Image + " " +
                          std::to_string(Kib) + " >/dev/null 2>&1";
    int Status = system(Command.c_str());
    std::ifstream In(Image, std::ios::binary);
    std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)),
                               std::istreambuf_iterator<char>());
    // The file goes before its directory because rmdir removes only an empty one.
    unlink(Image.c_str());
    rmdir(Dir);
    // ASSERT macros cannot be used in a function that returns a value, so callers assert the size
    // themselves before going on.
    EXPECT_EQ(Status, 0) << Command;
    EXPECT_EQ(Bytes.size(), (size_t)Kib * 1024);
    return Bytes;
  }

  // Sets no tracks or sectors per track, so the geometry the tests expect has to come from the
  // image's boot sector.
  static sim::Drive Served(UINT Kind, const std::vector<uint8_t>& Image) {
    sim::Drive D;
    D.Kind = Kind;
    D.Image = Image;
    D.MediaBytes = Image.size();
    D.SectorSize = 512;
    return D;
  }

  std::string Mkfs;
};

TEST_F(FatImage, FloppyScansAndDumpsThroughVwin32) {
  std::vector<uint8_t> Image = Format("", 1440);
  ASSERT_EQ(Image.size(), 1474560u);
  sim::SetVersion(sim::kVersion98);
  sim::AddDrive('A', Served(DRIVE_REMOVABLE, Image));
  sim::Run R = Main({"A", "img"});
  ASSERT_EQ(R.ExitStatus, 0) << R.Out;
  // One cylinder is 2 x 18 x 512 = 18432 bytes, 18KB; at 36KB/sec it takes half a second, and the
  // 79 left take 39.5, shown as 0:39.
  EXPECT_EQ(R.Out.find("Checking A: as '\\\\.\\A:'\nOperating in dump file mode\n"
                       "Mapfile img.map\n"
                       "Removeable Disk has 512 bytes per sector\n18 sectors per track\n"
                       "2 tracks per cylinder\n \n"
                       "Removeable Disk has 80 cylinders of 18432 bytes = 1.406MB (1440KB) total \n"
                       "0/2879 Ok ( 36.00KB/sec = 0.24x speed ) 0:39 to go          \r"),
            0u);
  EXPECT_NE(R.Out.find("\r\n\nRemoveable Disk checked out OK\nHit a key to exit....\n"),
            std::string::npos);
  EXPECT_TRUE(R.Sim.Files.at("img").Bytes() == Image);

  // The boot sector, then one request per cylinder.
  std::vector<sim::Vwin32Request> Requests = R.Sim.Vwin32();
  ASSERT_EQ(Requests.size(), 81u);
  for (size_t K = 0; K < Requests.size(); K++) {
    DISKIO Io;
    memcpy(&Io, Requests[K].Packet, sizeof(Io));
    // Request 1 starts at sector 0 again, and request 80 at 36 x 79 = 2844, which ends at sector
    // 2879.
    EXPECT_EQ(Io.diStartSector, K == 0 ? 0u : 36u * (K - 1));
    EXPECT_EQ(Io.diSectors, K == 0 ? 1u : 36u);
    EXPECT_EQ(Requests[K].In.reg_EDX, 1u);
  }
}

TEST_F(FatImage, Fat32UsesThe32BitSectorCount) {
  // 130 cylinders of 16 x 63 sectors: 131040 sectors, too many for 16 bits.
  std::vector<uint8_t> Image = Format("-F 32 -g 16/63", 65520);
  ASSERT_EQ(Image.size(), 67092480u);
  ASSERT_EQ(Image[19] | Image[20], 0) << "the 16-bit count should be unused";
  sim::SetVersion(sim::kVersion98);
  sim::AddDrive('D', Served(DRIVE_FIXED, Image));

  DRIVE_INFO D;
  sim::Run Opened = Open('D', &D);
  ASSERT_EQ(Opened.ExitStatus, 0) << Opened.Out;
  EXPECT_EQ(D.bIsNT, 0);
  EXPECT_EQ(D.TracksPerCylinder, 16u);
  EXPECT_EQ(D.SectorsPerTrack, 63u);
  EXPECT_EQ(D.BytesPerSector, 512u);
  EXPECT_EQ(D.BytesPerCylinder, 516096u);
  // 67092480 / 516096 is exactly 130, so no partial cylinder pads the dump and it can equal the
  // image.
  EXPECT_EQ(D.Cylinders, 130);
  EXPECT_EQ(D.TotalBytes, 67092480);
  // Drive numbers count from A as 1, as in the floppy's EDX above.
  EXPECT_EQ(D.DriveNumber, 4);

  sim::Run R = Main({"D", "img"});
  ASSERT_EQ(R.ExitStatus, 0) << R.Out;
  EXPECT_EQ(R.Out.find("Checking D: as '\\\\.\\D:'\nOperating in dump file mode\n"
                       "Mapfile img.map\n"
                       "Hard Drive has 512 bytes per sector\n63 sectors per track\n"
                       "16 tracks per cylinder\n \n"
                       "Hard Drive has 130 cylinders of 516096 bytes = 63.984MB (65520KB) total \n"),
            0u);
  EXPECT_NE(R.Out.find("\r\n\nHard Drive checked out OK\nHit a key to exit....\n"),
            std::string::npos);
  EXPECT_EQ(CallsOf<sim::SetConsoleTitleCall>(R).size(), 130u);
  EXPECT_TRUE(R.Sim.Files.at("img").Bytes() == Image);
}

}  // namespace
