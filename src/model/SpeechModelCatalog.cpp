#include "model/LanguageAsset.h"

namespace quillet {

// OpenAI's Whisper checkpoints as the hub serves them (transformers form), pinned by commit; the
// embedded recognizer converts them for whisper.cpp once they are installed. Only the files the
// conversion reads are listed: the configuration, the vocabulary and the weights. The multilingual
// models share one vocabulary; the English-only one has its own.
//
// Each language's default comes first among its models, so that the picker opens on it. The defaults
// (SpeechRecognizerChoice.cpp) are "whisper-base" for Japanese, the fastest on two cores
// among those that meet the Japanese error goal, and its English-only twin for English, which at the
// same size and speed makes half the multilingual model's word errors (3.7% against 7.1% on the
// recognition set). "small" makes the fewest errors at about three times the time and twice the
// memory; "tiny" is for slow machines and errs often in Japanese.
const std::vector<LanguageAsset>& speechRecognizerAssets() {
    static const std::vector<LanguageAsset> assets = {
        {"whisper-base-en",
         LanguageAsset::Kind::speechRecognizer,
         "Whisper base.en（英語専用、標準）",
         {"en_US"},
         "openai/whisper-base.en",
         "911407f4214e0e1d82085af863093ec0b66f9cd6",
         {{"config.json", 1937, "160c1df40a60d4ef5a6014d536fd845c33aabfd1f318458ac7f87cfe91ebbe76"},
          {"vocab.json", 798156, "3ba3c3109ff33976c4bd966589c11ee14fcaa1f4c9e5e154c2ed7f99d80709e7"},
          {"model.safetensors", 290401888,
           "d4dd5542fd6a1d35639e21384238f3bfe6c557c849d392b5905d33ee29e71db5"}}},
        {"whisper-base",
         LanguageAsset::Kind::speechRecognizer,
         "Whisper base（多言語、標準）",
         {"ja_JP", "en_US"},
         "openai/whisper-base",
         "e37978b90ca9030d5170a5c07aadb050351a65bb",
         {{"config.json", 1983, "a153c53883a6799b6f056b4a8d1a515c9926d03994682ba88a7616618d7da0c1"},
          {"vocab.json", 835550, "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9"},
          {"model.safetensors", 290403936,
           "07cadb9f25677c8d50df603e66a98fbd842cce45047139baeb16e6219a1e807b"}}},
        {"whisper-small",
         LanguageAsset::Kind::speechRecognizer,
         "Whisper small（多言語、高精度）",
         {"ja_JP", "en_US"},
         "openai/whisper-small",
         "973afd24965f72e36ca33b3055d56a652f456b4d",
         {{"config.json", 1967, "e6a2b489da1b5aed65a8eb8d1e7466fa867ad5643a8bc138ba708bd56b2875c4"},
          {"vocab.json", 835550, "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9"},
          {"model.safetensors", 966995080,
           "1d7734884874f1a1513ed9aa760a4f8e97aaa02fd6d93a3a85d27b2ae9ca596b"}}},
        {"whisper-tiny",
         LanguageAsset::Kind::speechRecognizer,
         "Whisper tiny（多言語、軽量）",
         {"ja_JP", "en_US"},
         "openai/whisper-tiny",
         "169d4a4341b33bc18d8881c4b69c2e104e1cc0af",
         {{"config.json", 1983, "ffdccec4f3211f4c63310f2b7098f309fe70f3952cedc5e4d11e43f5b2379b98"},
          {"vocab.json", 835550, "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9"},
          {"model.safetensors", 151061672,
           "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395"}}},
    };
    return assets;
}

} // namespace quillet
