// macOS: Application Support and the user's temporary directory, through
// Foundation.
#include "platform/directories.h"

#import <Foundation/Foundation.h>

namespace platform {
namespace {

std::string CreateAndReturn(NSString* path)
{
    if (!path)
        return {};
    NSError* error = nil;
    if (![[NSFileManager defaultManager] createDirectoryAtPath:path
                                   withIntermediateDirectories:YES
                                                    attributes:nil
                                                         error:&error])
        return {};
    const char* utf8 = [path UTF8String];
    return utf8 ? std::string(utf8) : std::string();
}

} // namespace

std::string SettingsDir()
{
    @autoreleasepool {
        NSArray<NSString*>* dirs =
            NSSearchPathForDirectoriesInDomains(NSApplicationSupportDirectory, NSUserDomainMask, YES);
        if (dirs.count == 0)
            return {};
        return CreateAndReturn([dirs[0] stringByAppendingPathComponent:@"Moru/Prismatte"]);
    }
}

std::string DownloadDir()
{
    @autoreleasepool {
        return CreateAndReturn([NSTemporaryDirectory() stringByAppendingPathComponent:@"Moru"]);
    }
}

} // namespace platform
