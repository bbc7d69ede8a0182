// What the download list and the download page show for the session's typed values.

#include "core/DownloadTexts.h"
#include "contract/dlengine.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Below 1073741824 bytes the size is bytes / 1048576 in MB; from there on it is bytes / 1073741824
// in GB, both to two decimals. Traced: 10485 / 1048576 is 0.00999… and rounds to 0.01, and 5242
// gives 0.00499… and rounds to 0.00. 1073741823 rounds up to 1024.00 yet stays in MB, because the
// byte count picks the unit. Negatives mirror positives. The int64 extremes, about 2^33 GB, come
// out without overflow.
TEST(SizeText, MegabytesBelowOneGigabyteWithTwoDecimalsRoundedHalfAway) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0.00MB"},
        {1572864, "1.50MB"},
        {131072, "0.13MB"}, // 0.125 exactly: away from zero, where printf gives 0.12
        {10485, "0.01MB"},
        {5242, "0.00MB"},
        {1073741823, "1024.00MB"},
        {1073741824, "1.00GB"},
        {1610612736, "1.50GB"},
        {5368709120, "5.00GB"},
        {-1572864, "-1.50MB"},
        {std::numeric_limits<std::int64_t>::max(), "8589934592.00GB"},
        {std::numeric_limits<std::int64_t>::min(), "-8589934592.00GB"},
    };
    for (auto [bytes, expected] : cases) {
        EXPECT_EQ(sizeText(bytes), expected) << bytes;
    }
}

// Speeds truncate rather than round: 1048575 / 1024 is 1023.99…, giving 1023KB, and 3145727 /
// 1048576 is 2.99…, giving 2MB. 1023 bytes give 0KB, and from 1048576 up the unit is MB.
TEST(SpeedText, WholeKilobytesOrMegabytesWithTheSourceCounts) {
    struct Case {
        std::int32_t speed, available, total;
        const char* expectedUtf8;
    };
    const Case cases[] = {
        {262144, 3, 5, "当前速度：256KB    可用资源数：3/5"},
        {1048575, 1, 1, "当前速度：1023KB    可用资源数：1/1"},
        {1048576, 1, 1, "当前速度：1MB    可用资源数：1/1"},
        {3145727, 2, 9, "当前速度：2MB    可用资源数：2/9"},
        {1023, 0, 0, "当前速度：0KB    可用资源数：0/0"},
    };
    for (const Case& c : cases) {
        // The text comes back in CP936 and is compared after conversion to UTF-8.
        EXPECT_EQ(cp936ToUtf8(speedText(c.speed, c.available, c.total)), c.expectedUtf8) << c.speed;
    }
}

TEST(DownloadCells, ShowTheRowsSizeAndWhereItStands) {
    DownloadRow row;
    // A fresh row shows nothing in either cell.
    EXPECT_EQ(sizeCellText(row), "");
    EXPECT_EQ(completionCellText(row), "");

    struct Case {
        DownloadOutcome outcome;
        std::int64_t completed, total;
        const char* completionUtf8;
    };
    // A running row shows completed * 100 / total truncated, so 999 of 1000 gives 99%. It is
    // capped at 100% when more arrived than announced.
    const Case cases[] = {
        {DownloadOutcome::running, 0, 0, "0%"}, // size not known yet
        {DownloadOutcome::running, 999, 1000, "99%"},
        {DownloadOutcome::running, 1000, 1000, "100%"},
        {DownloadOutcome::running, 2000, 1000, "100%"},
        {DownloadOutcome::finished, 1000, 1000, "下载完毕"},
        {DownloadOutcome::existing, 1000, 1000, "已存在"},
    };
    for (const Case& c : cases) {
        row.outcome = c.outcome;
        row.completedBytes = c.completed;
        row.totalBytes = c.total;
        EXPECT_EQ(cp936ToUtf8(completionCellText(row)), c.completionUtf8) << c.completed;
    }
    // The last case left totalBytes at 1000, which is 0.00095 MB and shows as 0.00MB.
    EXPECT_EQ(sizeCellText(row), "0.00MB");

    row.outcome = DownloadOutcome::failed;
    const std::pair<DownloadProblem, const char*> problems[] = {
        {DownloadProblem::noAddress, "下载失败：没有视频地址"},
        {DownloadProblem::addressTimedOut, "下载失败：获取视频地址超时"},
        {DownloadProblem::addressTooLong, "下载失败：视频地址过长"},
        {DownloadProblem::taskNotPrepared, "下载失败：无法准备下载任务"},
    };
    for (auto [problem, text] : problems) {
        row.problem = problem;
        EXPECT_EQ(cp936ToUtf8(completionCellText(row)), text);
    }
    // An engine problem shows the same failure prefix followed by the engine's reason for the
    // row's failureCode. A code with no reason shows its number.
    row.problem = DownloadProblem::engine;
    row.failureCode = DLENGINE_FAILURE_NOT_FOUND;
    EXPECT_EQ(cp936ToUtf8(completionCellText(row)), "下载失败：服务器上没有这个文件");
    EXPECT_EQ(cp936ToUtf8(engineFailureReason(DLENGINE_FAILURE_FOREIGN_FILE)),
              "同名文件已存在且内容不同");
    EXPECT_EQ(cp936ToUtf8(engineFailureReason(42)), "未知错误（代码 42）");
}

TEST(DownloadPage, TheStateLabelAndTheSpeedLineFollowTheStatus) {
    DownloadStatus status;
    EXPECT_EQ(stateText(status.state), "");
    EXPECT_EQ(speedLineText(status), "");
    status.state = DownloadState::downloading;
    status.speed = SpeedFigures{262144, 3, 5};
    status.position = QueuePosition{3, 60};
    EXPECT_EQ(cp936ToUtf8(stateText(status.state)), "下载中");
    // The queue position follows the speed text after the same four-space gap.
    EXPECT_EQ(cp936ToUtf8(speedLineText(status)),
              "当前速度：256KB    可用资源数：3/5    第 3/60 个");
    // Paused: no speed, only the row's place.
    status.state = DownloadState::paused;
    status.speed.reset();
    EXPECT_EQ(cp936ToUtf8(stateText(status.state)), "已暂停");
    EXPECT_EQ(cp936ToUtf8(speedLineText(status)), "第 3/60 个");

    status.state = DownloadState::passEnded;
    status.position.reset();
    // The counts are finished, existing and failed, in that order. Any end other than listDone
    // puts its reason, and the note that later files did not start, before them.
    status.summary = PassSummary{{4, 2, 1}, PassEnd::listDone};
    EXPECT_EQ(cp936ToUtf8(stateText(status.state)), "下载结束");
    EXPECT_EQ(cp936ToUtf8(speedLineText(status)), "下载结束：完成 4 个，已存在 2 个，失败 1 个");
    status.summary->end = PassEnd::diskFull;
    EXPECT_EQ(cp936ToUtf8(speedLineText(status)),
              "下载结束：磁盘空间不足，其后的文件没有开始；完成 4 个，已存在 2 个，失败 1 个");
    status.summary->end = PassEnd::proxyUnreachable;
    // Only proxyUnreachable names the proxy; proxyRefused below leaves it out, although it is
    // still set.
    status.summary->proxy = "127.0.0.1:3128";
    EXPECT_EQ(cp936ToUtf8(speedLineText(status)),
              "下载结束：无法连接代理 127.0.0.1:3128，"
              "其后的文件没有开始；完成 4 个，已存在 2 个，失败 1 个");
    status.summary->end = PassEnd::proxyRefused;
    EXPECT_EQ(cp936ToUtf8(speedLineText(status)),
              "下载结束：代理拒绝了用户名或密码，"
              "其后的文件没有开始；完成 4 个，已存在 2 个，失败 1 个");
    EXPECT_EQ(cp936ToUtf8(stateText(DownloadState::folderTooLong)), "保存路径过长");
}

TEST(DownloadPage, ARefusalSaysWhy) {
    const std::string folder = utf8ToCp936("/srv/视频");
    // Only the three folder problems quote the folder, after a colon; the other refusals ignore
    // it.
    const std::pair<DownloadRefusal, const char*> cases[] = {
        {DownloadRefusal::emptyList, "无下载任务"},
        {DownloadRefusal::noFolder, "请先填写保存文件夹。"},
        {DownloadRefusal::relativeFolder, "保存文件夹必须是以 / 开头的完整路径：/srv/视频"},
        {DownloadRefusal::folderCannotBeMade, "无法创建保存文件夹：/srv/视频"},
        {DownloadRefusal::folderNotWritable, "无法写入保存文件夹：/srv/视频"},
        {DownloadRefusal::folderTooLong, "保存路径过长"},
    };
    for (auto [reason, text] : cases)
        EXPECT_EQ(cp936ToUtf8(refusalText(reason, folder)), text);
    EXPECT_EQ(cp936ToUtf8(refusalCaption()), "信息：");
}

// Every code of the engine's table has a reason of its own; only a code outside it is
// "unknown".
TEST(DownloadCells, EveryCodeOfTheEngineHasAReasonOfItsOwn) {
    // FILE_EXISTS and ANOTHER_WRITER share one reason text.
    const std::pair<DlengineFailure, const char*> named[] = {
        {DLENGINE_FAILURE_FILE_ERROR, "无法写入文件"},
        {DLENGINE_FAILURE_FILE_EXISTS, "另一个下载正在写入这个文件"},
        {DLENGINE_FAILURE_NOT_A_FILE, "已有同名的文件夹或链接，无法保存"},
        {DLENGINE_FAILURE_ANOTHER_WRITER, "另一个下载正在写入这个文件"},
        {DLENGINE_FAILURE_DISK_FULL, "磁盘空间不足"},
        {DLENGINE_FAILURE_PROXY_UNREACHABLE, "无法连接代理"},
        {DLENGINE_FAILURE_PROXY_REFUSED, "代理拒绝了用户名或密码"},
        {DLENGINE_FAILURE_ADDRESS_REFUSED, "视频地址已失效（服务器拒绝访问）"},
    };
    for (auto [code, reason] : named)
        EXPECT_EQ(cp936ToUtf8(engineFailureReason(code)), reason) << code;
    // This loop checks only that the unknown-code wording is absent, not the reason text itself.
    for (DlengineFailure code :
         {DLENGINE_FAILURE_MISSING_RECORD, DLENGINE_FAILURE_BAD_ADDRESS,
          DLENGINE_FAILURE_BAD_HEADER, DLENGINE_FAILURE_BAD_FILE_NAME, DLENGINE_FAILURE_BAD_FOLDER,
          DLENGINE_FAILURE_ENGINE_UNAVAILABLE, DLENGINE_FAILURE_NOT_FOUND,
          DLENGINE_FAILURE_TIMED_OUT, DLENGINE_FAILURE_NETWORK_ERROR, DLENGINE_FAILURE_SERVER_ERROR,
          DLENGINE_FAILURE_FILE_ERROR, DLENGINE_FAILURE_FILE_EXISTS,
          DLENGINE_FAILURE_UNFINISHED_FILE, DLENGINE_FAILURE_FOREIGN_FILE,
          DLENGINE_FAILURE_NOT_A_FILE, DLENGINE_FAILURE_OTHER_ERROR,
          DLENGINE_FAILURE_ANOTHER_WRITER, DLENGINE_FAILURE_DISK_FULL})
        EXPECT_EQ(cp936ToUtf8(engineFailureReason(code)).find("未知错误"), std::string::npos)
            << code;
    // Codes the engine does not give: no failure, a gap in the table, one past its end.
    EXPECT_EQ(cp936ToUtf8(engineFailureReason(DLENGINE_FAILURE_NONE)), "未知错误（代码 0）");
    // The raw numbers here stand for codes the enum does not name; the reason still quotes the
    // number given.
    EXPECT_EQ(cp936ToUtf8(engineFailureReason(7)), "未知错误（代码 7）");
    EXPECT_EQ(cp936ToUtf8(engineFailureReason(25)), "未知错误（代码 25）");
}

} // namespace
