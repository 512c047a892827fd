// macOS: HTTPS through an ephemeral NSURLSession per call, SHA-256 through
// CommonCrypto, the installer, URLs, the pop-up menu and alerts through
// AppKit. Built with ARC. The decisions that need no system call (limits,
// schemes, file names) match the portable code the tests exercise.
#include "platform/services.h"

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#import <AppKit/AppKit.h>
#import <CommonCrypto/CommonDigest.h>
#import <Foundation/Foundation.h>

#include "platform/app_services.h"
#include "platform/settings.h"

@interface MoruPrismatteMenuTarget : NSObject
@property(nonatomic) NSInteger chosen;
- (void)pick:(id)sender;
@end

@implementation MoruPrismatteMenuTarget
- (void)pick:(id)sender
{
    self.chosen = [sender tag];
}
@end

// One request's shared state: owned by the session (as its delegate) and by
// the waiting caller, so a callback that comes after the caller gave up
// writes into live memory and is ignored.
@interface MoruPrismatteTransfer : NSObject <NSURLSessionDataDelegate>
- (instancetype)initWithLimit:(long long)limit fd:(int)fd;
@property(readonly) dispatch_semaphore_t done;
- (BOOL)succeeded;   // status 200, 1..limit bytes, no error
- (NSData*)body;     // in-memory transfers
- (void)detachFile;  // no further writes to the file descriptor
@end

@implementation MoruPrismatteTransfer {
    long long _limit;
    long long _received;
    int _fd;
    NSInteger _status;
    BOOL _failed;
    BOOL _finished;
    NSMutableData* _body;
}

- (instancetype)initWithLimit:(long long)limit fd:(int)fd
{
    if ((self = [super init])) {
        _limit = limit;
        _fd = fd;
        _body = fd < 0 ? [NSMutableData data] : nil;
        _done = dispatch_semaphore_create(0);
    }
    return self;
}

- (BOOL)succeeded
{
    @synchronized(self) {
        return _finished && !_failed && _status == 200 && _received >= 1 && _received <= _limit;
    }
}

- (NSData*)body
{
    @synchronized(self) {
        return [_body copy];
    }
}

- (void)detachFile
{
    @synchronized(self) {
        _fd = -1;
        _failed = _failed || !_finished;
    }
}

// A redirect must stay on HTTPS.
- (void)URLSession:(NSURLSession*)session
                          task:(NSURLSessionTask*)task
    willPerformHTTPRedirection:(NSHTTPURLResponse*)response
                    newRequest:(NSURLRequest*)request
             completionHandler:(void (^)(NSURLRequest*))completionHandler
{
    if ([request.URL.scheme isEqualToString:@"https"]) {
        completionHandler(request);
        return;
    }
    @synchronized(self) {
        _failed = YES;
    }
    completionHandler(nil);
    [task cancel];
}

- (void)URLSession:(NSURLSession*)session
              dataTask:(NSURLSessionDataTask*)dataTask
    didReceiveResponse:(NSURLResponse*)response
     completionHandler:(void (^)(NSURLSessionResponseDisposition))completionHandler
{
    NSInteger status = [response isKindOfClass:[NSHTTPURLResponse class]] ? ((NSHTTPURLResponse*)response).statusCode : 0;
    @synchronized(self) {
        _status = status;
    }
    completionHandler(status == 200 ? NSURLSessionResponseAllow : NSURLSessionResponseCancel);
}

// The limit is counted as the bytes arrive: a chunked answer announces no
// length that could be checked beforehand.
- (void)URLSession:(NSURLSession*)session dataTask:(NSURLSessionDataTask*)dataTask didReceiveData:(NSData*)data
{
    BOOL cancel = NO;
    @synchronized(self) {
        _received += static_cast<long long>(data.length);
        if (_failed || _received > _limit) {
            _failed = YES;
            cancel = YES;
        } else if (_body) {
            [_body appendData:data];
        } else if (_fd >= 0) {
            __block BOOL ok = YES;
            [data enumerateByteRangesUsingBlock:^(const void* bytes, NSRange range, BOOL* stop) {
                const char* p = static_cast<const char*>(bytes);
                NSUInteger left = range.length;
                while (left > 0) {
                    ssize_t n = ::write(self->_fd, p, left);
                    if (n <= 0) {
                        ok = NO;
                        *stop = YES;
                        return;
                    }
                    p += n;
                    left -= static_cast<NSUInteger>(n);
                }
            }];
            if (!ok) {
                _failed = YES;
                cancel = YES;
            }
        } else {
            _failed = YES;
            cancel = YES;
        }
    }
    if (cancel)
        [dataTask cancel];
}

- (void)URLSession:(NSURLSession*)session task:(NSURLSessionTask*)task didCompleteWithError:(NSError*)error
{
    @synchronized(self) {
        _finished = YES;
        if (error)
            _failed = YES;
    }
    dispatch_semaphore_signal(_done);
}

@end

namespace platform {
namespace {

NSString* Ns(const std::string& s)
{
    NSString* n = [NSString stringWithUTF8String:s.c_str()];
    return n ? n : @"";
}

NSURL* HttpsUrl(const std::string& url)
{
    NSURL* u = [NSURL URLWithString:Ns(url)];
    return u && [u.scheme isEqualToString:@"https"] ? u : nil;
}

// Returns whether the transfer finished in time and well; a raised stop flag
// ends the wait within a quarter of a second.
bool Run(NSURL* url, double request, double resource, double wait, const StopFlag* stop,
         MoruPrismatteTransfer* transfer)
{
    NSURLSessionConfiguration* config = [NSURLSessionConfiguration ephemeralSessionConfiguration];
    config.HTTPCookieAcceptPolicy = NSHTTPCookieAcceptPolicyNever;
    config.HTTPShouldSetCookies = NO;
    config.URLCache = nil;
    config.URLCredentialStorage = nil;
    static NSDictionary* const kHeaders = @{@"User-Agent" : @"Moru"};
    config.HTTPAdditionalHeaders = kHeaders;
    config.timeoutIntervalForRequest = request;
    config.timeoutIntervalForResource = resource;
    NSURLSession* session = [NSURLSession sessionWithConfiguration:config delegate:transfer delegateQueue:nil];
    [[session dataTaskWithURL:url] resume];
    long timedOut = 1;
    for (double waited = 0; timedOut != 0 && waited < wait && !(stop && stop->load()); waited += 0.25)
        timedOut = dispatch_semaphore_wait(transfer.done,
                                           dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(0.25 * NSEC_PER_SEC)));
    [session invalidateAndCancel];
    return timedOut == 0 && [transfer succeeded];
}

} // namespace

void PrepareNetwork() {}

bool HttpGet(const std::string& url, std::string& body, const StopFlag* stop)
{
    @autoreleasepool {
        NSURL* u = HttpsUrl(url);
        if (!u || Offline())
            return false;
        MoruPrismatteTransfer* transfer = [[MoruPrismatteTransfer alloc] initWithLimit:65536 fd:-1];
        const TransferLimits limits = FeedLimits();
        if (!Run(u, limits.idleMs / 1000.0, limits.totalMs / 1000.0, limits.totalMs / 1000.0 + 2, stop, transfer))
            return false;
        NSData* data = [transfer body];
        body.assign(static_cast<const char*>(data.bytes), data.length);
        return true;
    }
}

bool Download(const std::string& url, const std::string& path, long long maxBytes, const StopFlag* stop)
{
    @autoreleasepool {
        NSURL* u = HttpsUrl(url);
        if (!u || path.empty() || maxBytes < 1 || Offline())
            return false;
        ::unlink(path.c_str());
        std::string temp = path + ".part-XXXXXX";
        int fd = ::mkstemp(temp.data());
        if (fd < 0)
            return false;
        MoruPrismatteTransfer* transfer = [[MoruPrismatteTransfer alloc] initWithLimit:maxBytes fd:fd];
        const TransferLimits limits = DownloadLimits();
        bool ok = Run(u, limits.idleMs / 1000.0, limits.totalMs / 1000.0, limits.totalMs / 1000.0 + 10, stop, transfer);
        [transfer detachFile];
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
            return true;
        ::unlink(temp.c_str());
        return false;
    }
}

std::string Sha256File(int fd)
{
    if (fd < 0)
        return {};
    CC_SHA256_CTX ctx;
    CC_SHA256_Init(&ctx);
    std::vector<unsigned char> buffer(65536);
    // By offset, so the file's position neither matters nor changes.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0)
            return {};
        if (n == 0)
            break;
        CC_SHA256_Update(&ctx, buffer.data(), static_cast<CC_LONG>(n));
        at += n;
    }
    unsigned char digest[CC_SHA256_DIGEST_LENGTH];
    CC_SHA256_Final(digest, &ctx);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

std::string Sha256File(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string hex = Sha256File(fd);
    ::close(fd);
    return hex;
}

bool RunInstaller(const std::string& path)
{
    @autoreleasepool {
        NSURL* file = [NSURL fileURLWithPath:Ns(path)];
        if ([NSThread isMainThread])
            return [[NSWorkspace sharedWorkspace] openURL:file];
        __block BOOL opened = NO;
        dispatch_sync(dispatch_get_main_queue(), ^{
          opened = [[NSWorkspace sharedWorkspace] openURL:file];
        });
        return opened;
    }
}

void OpenUrl(const std::string& url)
{
    @autoreleasepool {
        NSURL* u = [NSURL URLWithString:Ns(url)];
        if (u)
            [[NSWorkspace sharedWorkspace] openURL:u];
    }
}

int ShowMenu(const std::vector<MenuItem>& items)
{
    @autoreleasepool {
        MoruPrismatteMenuTarget* target = [[MoruPrismatteMenuTarget alloc] init];
        target.chosen = -1;
        NSMenu* menu = [[NSMenu alloc] initWithTitle:@""];
        [menu setAutoenablesItems:NO];
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].title.empty()) {
                [menu addItem:[NSMenuItem separatorItem]];
                continue;
            }
            NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:Ns(items[i].title)
                                                          action:@selector(pick:)
                                                   keyEquivalent:@""];
            item.target = target;
            item.tag = static_cast<NSInteger>(i);
            item.state = items[i].checked ? NSControlStateValueOn : NSControlStateValueOff;
            [menu addItem:item];
        }
        [menu popUpMenuPositioningItem:nil atLocation:[NSEvent mouseLocation] inView:nil];
        return static_cast<int>(target.chosen);
    }
}

bool Message(const std::string& title, const std::string& text, bool cancel)
{
    @autoreleasepool {
        NSAlert* alert = [[NSAlert alloc] init];
        alert.messageText = Ns(title);
        alert.informativeText = Ns(text);
        [alert addButtonWithTitle:@"OK"];
        if (cancel)
            [alert addButtonWithTitle:@"Cancel"];
        return [alert runModal] == NSAlertFirstButtonReturn;
    }
}

} // namespace platform
