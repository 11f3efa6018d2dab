#include "base/message_table.h"

#include "platform/platform.h"

namespace varnel {

const MessageTable kMessageTables[2] = {
    {{
        "Start Burning...",
        "Invalid Parameter",
        "Image File Invalid",
        "Script Invalid",
        "Burn End...",
        "Burn Failed %d",
        "File (%s) NOT Exist !",
        "Magic Complete",
        "Magic Failed %d",
        "Check Complete",
        "Check Failed",
        "Burn Sucess",
        "Burn Fail",
        "Error",
        "Fail",
        "Invalid Parameter!",
        "DATA_TYPE_l1 Not Support",
        "DATA_TYPE_l2 Not Support",
        "Not Support",
        "DATA_TYPE_RAW Not Support",
        "CardCheckEntry Trying to Complete",
        "IsValidImage Trying to Complete",
        "IsValidInterface Error %d",
        "Write DiskSector Failed %d",
        "Disk=%c %s %s length=%d start=%d",
        "%s %s FileCRC=%x",
        "ReadDisk Sector Failed %d",
        "%s %s DataCRC=%x",
        "Data Not Match %s %s %x %x",
        "Device Open Failed",
    }},
    // Code page 936 (GBK) bytes; the UTF-8 text stands beside each.
    {{
        /*  0 开始烧写... */ "\xBF\xAA\xCA\xBC\xC9\xD5\xD0\xB4...",
        /*  1 参数无效 */ "\xB2\xCE\xCA\xFD\xCE\xDE\xD0\xA7",
        /*  2 image文件无效 */ "image\xCE\xC4\xBC\xFE\xCE\xDE\xD0\xA7",
        /*  3 脚本无效 */ "\xBD\xC5\xB1\xBE\xCE\xDE\xD0\xA7",
        /*  4 烧写结束... */ "\xC9\xD5\xD0\xB4\xBD\xE1\xCA\xF8...",
        /*  5 烧写失败 %d */ "\xC9\xD5\xD0\xB4\xCA\xA7\xB0\xDC %d",
        /*  6 文件 (%s) 不存在 ! */ "\xCE\xC4\xBC\xFE (%s) \xB2\xBB\xB4\xE6\xD4\xDA !",
        /*  7 magic完成 */ "magic\xCD\xEA\xB3\xC9",
        /*  8 magic失败 %d */ "magic\xCA\xA7\xB0\xDC %d",
        /*  9 检验完成 */ "\xBC\xEC\xD1\xE9\xCD\xEA\xB3\xC9",
        /* 10 检验失败 */ "\xBC\xEC\xD1\xE9\xCA\xA7\xB0\xDC",
        /* 11 烧写完成 */ "\xC9\xD5\xD0\xB4\xCD\xEA\xB3\xC9",
        /* 12 烧写失败 */ "\xC9\xD5\xD0\xB4\xCA\xA7\xB0\xDC",
        /* 13 错误 */ "\xB4\xED\xCE\xF3",
        /* 14 失败 */ "\xCA\xA7\xB0\xDC",
        /* 15 无效参数！ */ "\xCE\xDE\xD0\xA7\xB2\xCE\xCA\xFD\xA3\xA1",
        /* 16 工具不支持DATA_TYPE_11 */ "\xB9\xA4\xBE\xDF\xB2\xBB\xD6\xA7\xB3\xD6" "DATA_TYPE_11",
        /* 17 工具不支持DATA_TYPE_12 */ "\xB9\xA4\xBE\xDF\xB2\xBB\xD6\xA7\xB3\xD6" "DATA_TYPE_12",
        /* 18 工具不支持的类型 */ "\xB9\xA4\xBE\xDF\xB2\xBB\xD6\xA7\xB3\xD6\xB5\xC4\xC0\xE0\xD0\xCD",
        /* 19 工具不支持DATA_TYPE_RAW */ "\xB9\xA4\xBE\xDF\xB2\xBB\xD6\xA7\xB3\xD6" "DATA_TYPE_RAW",
        /* 20 CardCheckEntry 有待实现 */ "CardCheckEntry \xD3\xD0\xB4\xFD\xCA\xB5\xCF\xD6",
        /* 21 IsValidImage 有待完成 */ "IsValidImage \xD3\xD0\xB4\xFD\xCD\xEA\xB3\xC9",
        /* 22 无效接口 错误 %d */ "\xCE\xDE\xD0\xA7\xBD\xD3\xBF\xDA \xB4\xED\xCE\xF3 %d",
        /* 23 写卡扇区 失败 %d */ "\xD0\xB4\xBF\xA8\xC9\xC8\xC7\xF8 \xCA\xA7\xB0\xDC %d",
        /* 24 卡=%c %s %s 长度=%d 开始=%d */
        "\xBF\xA8=%c %s %s \xB3\xA4\xB6\xC8=%d \xBF\xAA\xCA\xBC=%d",
        /* 25 %s %s 文件CRC=%x */ "%s %s \xCE\xC4\xBC\xFE" "CRC=%x",
        /* 26 读卡扇区 失败 %d */ "\xB6\xC1\xBF\xA8\xC9\xC8\xC7\xF8 \xCA\xA7\xB0\xDC %d",
        /* 27 %s %s 数据CRC=%x */ "%s %s \xCA\xFD\xBE\xDD" "CRC=%x",
        /* 28 数据不匹配 %s %s %x %x */ "\xCA\xFD\xBE\xDD\xB2\xBB\xC6\xA5\xC5\xE4 %s %s %x %x",
        /* 29 设备打开失败 */ "\xC9\xE8\xB1\xB8\xB4\xF2\xBF\xAA\xCA\xA7\xB0\xDC",
    }},
};

namespace {
// Module state: belongs to the latest BurnEntry call.
uint32_t g_activeCodePage = 0;
const MessageTable* g_activeMessageTable = &kMessageTables[0];
}  // namespace

void ChooseLanguage() {
    g_activeCodePage = platform::Os().ansiCodePage();
    g_activeMessageTable =
        g_activeCodePage == platform::kCodePageChinese ? &kMessageTables[1] : &kMessageTables[0];
}

uint32_t ActiveCodePage() { return g_activeCodePage; }
const char* Msg(int id) { return g_activeMessageTable->text[id]; }

}  // namespace varnel
