#include "model/LanguageAsset.h"

namespace quillet {

// The files the embedded engine needs of each checkpoint: the configuration, the weights, and the
// tokenizer with its chat template. The engine converts them once into its own format (GGUF) in the
// installed folder. The 135M model is the default: on two cores it answers a Japanese dictation in
// less than half the time of the 360M one, which often runs past the time limit there, in less than
// half the memory, and its rewrites pass the validator as often (README, "The embedded language
// model").
const std::vector<LanguageAsset>& languageModelAssets() {
    static const std::vector<LanguageAsset> assets = {
        {
            "smollm2-135m-instruct",
            LanguageAsset::Kind::languageModel,
            "SmolLM2 135M Instruct",
            {},
            "HuggingFaceTB/SmolLM2-135M-Instruct",
            "12fd25f77366fa6b3b4b768ec3050bf629380bac",
            {
                {"config.json", 861, "8eb740e8bbe4cff95ea7b4588d17a2432deb16e8075bc5828ff7ba9be94d982a"},
                {"model.safetensors", 269060552,
                 "5af571cbf074e6d21a03528d2330792e532ca608f24ac70a143f6b369968ab8c"},
                {"tokenizer.json", 2104556,
                 "9ca9acddb6525a194ec8ac7a87f24fbba7232a9a15ffa1af0c1224fcd888e47c"},
                {"tokenizer_config.json", 3764,
                 "4ec77d44f62efeb38d7e044a1db318f6a939438425312dfa333b8382dbad98df"},
            },
        },
        {
            "smollm2-360m-instruct",
            LanguageAsset::Kind::languageModel,
            "SmolLM2 360M Instruct",
            {},
            "HuggingFaceTB/SmolLM2-360M-Instruct",
            "a10cc1512eabd3dde888204e902eca88bddb4951",
            {
                {"config.json", 846, "224f72354f10d617a359cc82ad15a3c96e866b9b2ffadb81997eeea9e88e22ee"},
                {"model.safetensors", 723674912,
                 "e6bffe7435d7ddc10fd3b9a9efd429dafbacb1cb17015fb5562664e7532bf86e"},
                {"tokenizer.json", 2104556,
                 "9ca9acddb6525a194ec8ac7a87f24fbba7232a9a15ffa1af0c1224fcd888e47c"},
                {"tokenizer_config.json", 3764,
                 "4ec77d44f62efeb38d7e044a1db318f6a939438425312dfa333b8382dbad98df"},
            },
        },
    };
    return assets;
}

} // namespace quillet
