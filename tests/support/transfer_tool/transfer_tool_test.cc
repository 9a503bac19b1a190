// The tool's send side between two devices of a test LAN: the tool on device 2 with a
// data directory of its own, a receiver played by this test on device 1 that answers
// the handshake with a key of its own, accepts every offer and opens every chunk.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "orb/crypto/chunk_seal.h"
#include "orb/crypto/handshake.h"
#include "orb/identity/device_identity.h"
#include "orb/proto/blake3.h"
#include "orb/share/chunk/compression.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "orb/share/stream/stream_frame.h"
#include "support/namespace_io_thread.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"
#include "support/test_lan.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The build has to define the macro as the path of the tool's executable, which the fixture and
// the tests start as a child process.
const std::string kTool = VELTRINO_TRANSFER_TOOL;

// The secret is fixed, so each call gives the same key: scripted_receiver signs with it while the
// test passes its public half as --peer-key.
identity::DeviceSigningKey receiver_key() {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x42);
  return identity::DeviceSigningKey::from_secret(secret);
}

// Two lower-case digits per byte, 64 in all, with a leading zero kept: 0x0a gives "0a". The
// results are compared as text with the public_key the tool prints, so the case matters.
std::string key_hex(std::span<const std::uint8_t, 32> key) {
  std::string out;
  for (const std::uint8_t byte : key) out += fmt::format("{:02x}", byte);
  return out;
}

std::array<std::uint8_t, 32> array32(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint8_t, 32> out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

// What the receiver saw.
struct Received {
  std::string sender_identity;  // hex, from the sender's KeyExchange
  // Stays false both when the signature is wrong and when no Auth frame came at all.
  bool auth_verified = false;
  std::vector<TransferOffer> offers;
  // Filled when a file's Done arrives, whereas offers grows at the Offer, so after a broken
  // transfer this can be the shorter of the two.
  std::vector<std::string> contents;
  bool ended_cleanly = false;  // the sender closed with no frame left over
};

asio::awaitable<void> write_frame(PeerStream& stream, MessageType type, const Bytes& payload) {
  auto written = co_await frame_write_message(stream, type, proto::Uuid{}, payload);
  // gtest's ASSERT macros contain a plain return, which a coroutine does not allow, so the
  // coroutines here use EXPECT and co_return.
  EXPECT_TRUE(written.has_value());
}

// Accepts one connection and plays a receiver that accepts every offer.
asio::awaitable<Received> scripted_receiver(std::shared_ptr<tcp::acceptor> acceptor) {
  // Each early co_return hands back what was seen so far; the tests tell from the fields how far
  // the sender came.
  Received seen;
  // Only one connection is accepted. A sender that opened another one for its second file would
  // find nobody answering there.
  TcpPeerStream stream(co_await acceptor->async_accept(asio::use_awaitable));
  auto theirs_frame = co_await frame_read_message(stream);
  if (!theirs_frame) co_return seen;
  auto theirs = transfer_payload_decode_key_exchange(theirs_frame->payload);
  if (!theirs) co_return seen;
  seen.sender_identity = key_hex(theirs->identity_public_key);

  const auto own = receiver_key();
  const auto ephemeral = crypto::handshake_ephemeral_generate();
  // The same value goes into the transcript, the list and the cipher field of the answer. If they
  // differed, the sender would hash another transcript than the one signed here.
  const std::uint8_t chosen = 0;
  // Both sides must hash the same values in the same order, the sender's key before the
  // receiver's, or neither signature verifies.
  const auto transcript = crypto::handshake_transcript_hash(
      theirs->ephemeral_public_key, ephemeral.public_key, theirs->identity_public_key,
      own.public_key(), theirs->ciphers, chosen);
  const auto signature =
      crypto::handshake_sign(own.keypair(), crypto::HandshakeRole::Responder, transcript);
  KeyExchangePayload answer;
  answer.ephemeral_public_key = ephemeral.public_key;
  answer.identity_public_key = array32(own.public_key());
  answer.signature = Bytes(signature.begin(), signature.end());
  answer.ciphers = {chosen};
  answer.cipher = chosen;
  co_await write_frame(stream, MessageType::KeyExchange, key_exchange_payload_encode_vec(answer));

  auto auth = co_await frame_read_message(stream);
  // A sender that rejects the receiver's key closes before Auth, so the read fails and
  // auth_verified keeps its false.
  if (!auth || auth->header.message_type != MessageType::Auth) co_return seen;
  auto signed_bytes = auth_payload_decode(auth->payload);
  // The size is tested first because the span below is built with a fixed extent of 64 bytes.
  if (!signed_bytes || signed_bytes->size() != 64) co_return seen;
  // The result is only recorded. The exchange goes on even if the signature is wrong, and the test
  // decides on the field.
  seen.auth_verified =
      crypto::handshake_verify_peer(theirs->identity_public_key, crypto::HandshakeRole::Initiator,
                                    transcript,
                                    std::span<const std::uint8_t, 64>(signed_bytes->data(), 64))
          .has_value();
  // Deriving with the Responder role makes recv_key the key under which the sender seals its
  // chunks.
  auto keys = crypto::session_keys_derive(ephemeral.secret_key, theirs->ephemeral_public_key,
                                          crypto::HandshakeRole::Responder, transcript);
  if (!keys) co_return seen;

  for (;;) {
    auto frame = co_await frame_read_message(stream);
    if (!frame) {
      // The error's text tells the two endings apart: a close at a frame boundary is met while
      // reading a header, whereas any other read error leaves the flag false. A change to that
      // wording has to be made here too.
      seen.ended_cleanly = frame.error().display() ==
                           "connection lost: connection closed while reading header";
      co_return seen;
    }
    EXPECT_EQ(frame->header.message_type, MessageType::Offer);
    auto offer = transfer_payload_decode_offer(frame->payload);
    if (!offer) co_return seen;
    // Taken before the offer is stored, so the first file has index 0. The index is part of each
    // chunk's position, which keeps positions distinct under the one session key although seq
    // starts at 0 again for each file.
    const auto file_index = static_cast<std::uint32_t>(seen.offers.size());
    seen.offers.push_back(*offer);
    co_await write_frame(stream, MessageType::Accept, {});
    std::string content;
    for (std::uint64_t seq = 0;; ++seq) {
      auto chunk = co_await frame_read_message(stream);
      if (!chunk) co_return seen;
      if (chunk->header.message_type == MessageType::Done) break;
      EXPECT_EQ(chunk->header.message_type, MessageType::Chunk);
      // The position comes from this loop's own count, so a chunk that is missing or out of order
      // fails to open. Opening works in place: afterwards the payload holds the encoded chunk that
      // chunk_payload_decode expects.
      auto opened = crypto::aead_open_in_place(crypto::CipherSuite::ChaCha20Poly1305,
                                               keys->recv_key,
                                               crypto::ChunkPosition{file_index, seq},
                                               chunk->payload);
      EXPECT_TRUE(opened.has_value()) << "chunk " << seq << " of file " << file_index;
      const std::uint64_t start = seq * offer->chunk_size;
      // The plain length the chunk must decode to. With 300000 bytes in chunks of 262144, seq 0
      // gives 262144 and seq 1 gives 300000 - 262144 = 37856. The comparison with start keeps the
      // unsigned subtraction from wrapping for a chunk past the end, which gets 0.
      const std::uint64_t length =
          start < offer->file_size ? std::min<std::uint64_t>(offer->chunk_size, offer->file_size - start) : 0;
      ByteBuffer plain;
      auto decoded = chunk_payload_decode(offer->compression, chunk->payload, length, plain);
      EXPECT_TRUE(decoded.has_value());
      content.append(plain.begin(), plain.end());
    }
    seen.contents.push_back(content);
    // An empty file has no last data chunk to acknowledge, so it gets no Ack.
    if (offer->file_size > 0) {
      Bytes last(8);
      const std::uint64_t seq = offer->total_chunks - 1;
      // One Ack per file names its last chunk as eight bytes, lowest first: for two chunks seq is
      // 1 and the payload 01 followed by seven zero bytes.
      for (int i = 0; i < 8; ++i) last[i] = static_cast<std::uint8_t>(seq >> (8 * i));
      co_await write_frame(stream, MessageType::Ack, last);
    }
  }
}

// Has to run on the receiver's thread, since a socket belongs to the network namespace of the
// thread that creates it. Port 0 lets the system choose, and the acceptor already listens when it
// is returned, so the tool cannot connect too early.
asio::awaitable<std::shared_ptr<tcp::acceptor>> listen_on(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  co_return std::make_shared<tcp::acceptor>(executor,
                                            tcp::endpoint(asio::ip::make_address(address), 0));
}

// Gives the text after the first "name=" up to a space or line end, or "" if there is none:
// "files" in "done files=3 bytes=10" gives "3". The search does not stop at word starts, so
// "bytes" would also match inside "wire_bytes="; on the done line the plain field comes first.
std::string field(const std::string& text, const std::string& name) {
  const auto at = text.find(name + "=");
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 1;
  return text.substr(begin, text.find_first_of(" \n", begin) - begin);
}

class TransferToolSend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = test::TestLan::create(2);
    ASSERT_TRUE(created) << created.error();
    lan.emplace(std::move(*created));
    auto io = test::NamespaceIoThread::start(lan->netns_path(1));
    ASSERT_TRUE(io) << io.error();
    receiver_io = std::move(*io);
    data_dir = dir / "sender-data";

    // Creates the identity in the data directory before any send, and its printed key is what the
    // tests expect to see in the handshake.
    auto identity = test::NetnsChild::run(
        {kTool, {"identity", "--data-dir", data_dir.string()}, {}, {}, {}});
    ASSERT_TRUE(identity) << identity.error();
    ASSERT_EQ(identity->status, test::ExitStatus::exited(0)) << identity->stderr_text;
    sender_key = field(identity->stdout_text, "public_key");
    ASSERT_EQ(sender_key.size(), 64u);
  }

  // Runs the tool inside device 2's namespace and blocks until it exits, for 30 seconds at most.
  // The receiver must therefore already be running on its own thread.
  tl::expected<test::RunResult, std::string> send(std::vector<std::string> extra,
                                                  std::uint16_t port) {
    std::vector<std::string> args = {"send",   "--data-dir", data_dir.string(),
                                     "--to",   lan->addresses(1).ipv4,
                                     "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::NetnsChild::run({kTool, args, {}, {}, {}, lan->netns_path(2)}, 30s);
  }

  test::TempDir dir{"transfer-tool"};
  std::optional<test::TestLan> lan;
  // Members are destroyed in reverse order, so this thread goes before the LAN whose namespace it
  // works in, and the temporary directory goes last.
  std::unique_ptr<test::NamespaceIoThread> receiver_io;
  std::filesystem::path data_dir;
  std::string sender_key;
};

TEST_F(TransferToolSend, SendsEachFileOnOneConnectionWithTheIdentityOfItsDataDirectory) {
  std::string text;
  // Ends just above 307200 bytes, more than the tool's default chunk of 262144, so the file takes
  // two chunks with a short last one. The repetitive lines also compress well, which the Zstd
  // check below relies on.
  for (int i = 0; text.size() < 300 * 1024; ++i) text += "line " + std::to_string(i) + " of text\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"text.txt", text}, {"empty.bin", ""}, {"one.bin", "x"}};
  std::vector<std::string> args = {"--peer-key", key_hex(receiver_key().public_key())};
  for (const auto& [name, content] : files) {
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the tool starts.
    std::ofstream(dir / name, std::ios::binary) << content;
    args.push_back((dir / name).string());
  }
  auto acceptor = receiver_io->run(listen_on(lan->addresses(1).ipv4));
  // spawn returns a future at once, which leaves this thread free to block in send while the
  // receiver answers.
  auto received = receiver_io->spawn(scripted_receiver(acceptor));

  auto sent = send(args, acceptor->local_endpoint().port());
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->status, test::ExitStatus::exited(0)) << sent->stderr_text;
  // The bounded wait comes before get(), which would otherwise hang the test along with a stuck
  // receiver.
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  const Received seen = received.get();

  EXPECT_EQ(seen.sender_identity, sender_key) << "the identity of the data directory";
  EXPECT_TRUE(seen.auth_verified);
  // Must be an ASSERT: the loop indexes contents and offers by the number of files, and offers is
  // never shorter than contents.
  ASSERT_EQ(seen.contents.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(seen.contents[i], files[i].second);
    EXPECT_EQ(seen.offers[i].file_name, files[i].first);
    // Only the first offer of a batch carries the manifest.
    if (i == 0) {
      ASSERT_TRUE(seen.offers[i].manifest.has_value());
      EXPECT_EQ(seen.offers[i].manifest->size(), files.size());
    } else {
      EXPECT_FALSE(seen.offers[i].manifest.has_value());
    }
  }
  EXPECT_EQ(seen.offers[0].compression, Compression::Zstd);
  EXPECT_TRUE(seen.ended_cleanly);
  EXPECT_NE(sent->stdout_text.find("state name=KeyExchanging"), std::string::npos)
      << sent->stdout_text;
  EXPECT_NE(sent->stdout_text.find("state name=Completed"), std::string::npos);
  // Cut down to the done line first, because the state lines before it have a bytes field as well.
  const std::string done = sent->stdout_text.substr(sent->stdout_text.find("done "));
  EXPECT_EQ(field(done, "files"), "3");
  // The empty file adds nothing and one.bin a single byte.
  EXPECT_EQ(field(done, "bytes"), std::to_string(text.size() + 1));
}

TEST_F(TransferToolSend, AnotherKeyThanTheExpectedOneFailsBeforeAuth) {
  std::ofstream(dir / "a.txt") << "hello";
  auto acceptor = receiver_io->run(listen_on(lan->addresses(1).ipv4));
  auto received = receiver_io->spawn(scripted_receiver(acceptor));
  // A well-formed key that is not the receiver's, so the tool accepts its arguments and the
  // mismatch shows only in the handshake. With one FILE this also takes the single-file task.
  auto sent = send({"--peer-key", std::string(64, 'a'), (dir / "a.txt").string()},
                   acceptor->local_endpoint().port());
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->status, test::ExitStatus::exited(1));
  EXPECT_NE(sent->stderr_text.find(
                "send failed: recipient identity mismatch: responder is not the chosen device"),
            std::string::npos)
      << sent->stderr_text;
  EXPECT_NE(sent->stderr_text.find("failure code=transfer.recipient_mismatch"), std::string::npos);
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  const Received seen = received.get();
  // The sender's KeyExchange goes out before it sees the receiver's key, so its identity arrives
  // even though the transfer fails.
  EXPECT_EQ(seen.sender_identity, sender_key);
  EXPECT_FALSE(seen.auth_verified) << "no Auth reached the receiver";
}

// Outside a test LAN (the test's own namespace, a fresh one of its own) the tool
// refuses to send before it touches its data directory.
TEST(TransferTool, RefusesToSendOutsideATestLan) {
  test::TempDir dir("transfer-tool");
  // All required options and a FILE are given, so the refusal cannot come from an incomplete
  // command line.
  auto refused = test::NetnsChild::run(
      {kTool,
       {"send", "--data-dir", (dir / "data").string(), "--to", "127.0.0.1", "--port", "9",
        "--peer-key", std::string(64, '0'), "/dev/null"},
       {},
       {},
       {}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, test::ExitStatus::exited(2));
  EXPECT_EQ(refused->stderr_text,
            "veltrino-transfer-tool send runs only inside a test LAN namespace\n");
  // The test never creates this directory, so finding it would mean that the tool had.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

}  // namespace
}  // namespace orb::share
