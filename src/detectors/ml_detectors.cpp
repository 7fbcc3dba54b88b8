// Machine-learning library use of a module-level function, told from the
// calls its top-level statements make and from its name.
#include "detectors/ml_detectors.hpp"
#include "detectors/detector_shape.hpp"
#include "text/text_match.hpp"


#include <array>
#include <cstddef>
#include <optional>

namespace qv {

namespace {

using sv = std::string_view;


// Substrings looked for in the top-level call names. Only the entries TENSORFLOW_GATE keeps take
// part in the gate; the classification loop in the detector tests its own substrings.
constexpr std::array<sv, 27> TENSORFLOW_CALL_MARKERS = {
    "tf.", "tensorflow.", "keras.", "Model(", "Sequential(", "Dense(", "Conv2D(", "LSTM(",
    "Embedding(", "Dropout(", "BatchNormalization(", "compile(", "fit(", "predict(",
    "evaluate(", "tf.data.", "tf.train.", "tf.nn.", "tf.layers.", "tf.losses.", "tf.metrics.",
    "tf.optimizers.", "tf.Variable(", "tf.constant(", "tf.placeholder(", "tf.Session(", "tf.Graph(",
};
// Tested as substrings of the function name, so "build_model" or "my_dataset_loader" passes by
// name alone. "_model" appears in four of the five name tables, so one function can be reported by
// several detectors.
constexpr std::array<sv, 14> TENSORFLOW_NAME_MARKERS = {
    "_model", "_layer", "_loss", "_optimizer", "_train", "_predict", "_evaluate",
    "_compile", "_fit", "_tensor", "_graph", "_session", "_dataset", "_pipeline",
};

// Short entries such as "F." and "nn." match anywhere in a dotted name, so "torch.nn.Linear" hits
// both "torch." and "nn.".
constexpr std::array<sv, 34> PYTORCH_CALL_MARKERS = {
    "torch.", "nn.", "F.", "optim.", "torch.tensor(", "torch.zeros(", "torch.ones(",
    "torch.randn(", "torch.rand(", "torch.cat(", "torch.stack(", "torch.matmul(", "torch.mm(",
    "torch.bmm(", "torch.sum(", "torch.mean(", "torch.max(", "torch.min(", "torch.softmax(",
    "torch.sigmoid(", "torch.relu(", "torch.tanh(", "nn.Module", "nn.Linear(", "nn.Conv2d(",
    "nn.LSTM(", "nn.Embedding(", "nn.Dropout(", "nn.BatchNorm", "DataLoader(", "Dataset(",
    "backward(", "zero_grad(", "step()",
};
constexpr std::array<sv, 11> PYTORCH_NAME_MARKERS = {
    "_model", "_layer", "_loss", "_optimizer", "_train", "_predict",
    "_forward", "_backward", "_tensor", "_dataset", "_dataloader",
};

constexpr std::array<sv, 22> SKLEARN_CALL_MARKERS = {
    "sklearn.", "fit(", "predict(", "transform(", "fit_transform(", "score(",
    "cross_val_score(", "GridSearchCV(", "RandomizedSearchCV(", "Pipeline(",
    "train_test_split(", "StandardScaler(", "MinMaxScaler(", "LabelEncoder(",
    "OneHotEncoder(", "LinearRegression(", "LogisticRegression(", "RandomForestClassifier(",
    "SVC(", "KMeans(", "PCA(", "TSNE(",
};
constexpr std::array<sv, 12> SKLEARN_NAME_MARKERS = {
    "_model", "_classifier", "_regressor", "_cluster", "_preprocess", "_transform",
    "_fit", "_predict", "_score", "_cross_val", "_grid_search", "_pipeline",
};

constexpr std::array<sv, 22> TRANSFORMERS_CALL_MARKERS = {
    "transformers.", "AutoTokenizer.", "AutoModel.", "AutoModelForSequenceClassification.",
    "AutoModelForCausalLM.", "BertTokenizer.", "BertModel.", "GPT2Tokenizer.", "GPT2Model.",
    "RobertaTokenizer.", "RobertaModel.", "T5Tokenizer.", "T5Model.", "pipeline(", "Trainer(",
    "TrainingArguments(", "tokenize(", "encode(", "decode(", "generate(", "from_pretrained(",
    "save_pretrained(",
};
constexpr std::array<sv, 14> TRANSFORMERS_NAME_MARKERS = {
    "_tokenizer", "_model", "_pipeline", "_trainer", "_bert", "_gpt", "_roberta",
    "_distilbert", "_t5", "_bart", "_encode", "_decode", "_generate", "_finetune",
};

// The longer mlflow and wandb entries sit beside the bare "mlflow." and "wandb.". Any call holding
// the bare prefix already passes.
constexpr std::array<sv, 20> MLTRACKING_CALL_MARKERS = {
    "mlflow.", "mlflow.start_run(", "mlflow.end_run(", "mlflow.log_metric(", "mlflow.log_param(",
    "mlflow.log_artifact(", "mlflow.log_model(", "mlflow.set_experiment(", "mlflow.set_tag(",
    "mlflow.autolog(", "wandb.", "wandb.init(", "wandb.log(", "wandb.config", "wandb.watch(",
    "wandb.save(", "wandb.finish(", "wandb.sweep(", "wandb.agent(", "wandb.run",
};
// "_run" and "_log" are broad entries: names such as "dry_run" or "error_log" pass this gate.
constexpr std::array<sv, 9> MLTRACKING_NAME_MARKERS = {
    "_experiment", "_run", "_log", "_track", "_metric", "_param", "_artifact",
    "_model_registry", "_sweep",
};

// Built at compile time from each call table. The name tables go through no such filter; they are
// passed to any_hit as they stand.
constexpr auto TENSORFLOW_GATE = matchable_entries<TENSORFLOW_CALL_MARKERS>();
constexpr auto PYTORCH_GATE = matchable_entries<PYTORCH_CALL_MARKERS>();
constexpr auto SKLEARN_GATE = matchable_entries<SKLEARN_CALL_MARKERS>();
constexpr auto TRANSFORMERS_GATE = matchable_entries<TRANSFORMERS_CALL_MARKERS>();
constexpr auto MLTRACKING_GATE = matchable_entries<MLTRACKING_CALL_MARKERS>();

// A call name is a dotted name: table entries that hold "(" stay as written
// but are left out of the gates, since they cannot match.
bool any_call_matches(const std::vector<std::string>& calls, std::span<const sv> gate) {
    // Stops at the first call that holds any gate entry. With no top-level calls the result is
    // false, and only the name tests remain.
    for (const std::string& d : calls)
        if (any_hit(d, gate, Match::Contains)) return true;
    return false;
}

using Ops = std::vector<sv>;  // views into the facts' call names, alive for the detector call

}  // namespace

// ---------------------------------------------------------------------------
// TensorFlow

void detect_tensorflow_use(const FunctionFacts& facts, py::handle record) {
    // Only calls that are the whole value of a top-level statement are read. A call inside an if,
    // a loop or another call's arguments is not seen by any detector in this file.
    const std::vector<std::string>& calls = facts.top_level_calls;
    const sv name = facts.name;
    // Any one test passing is enough. "tf_" and "tensorflow_" must start the name, while the name
    // markers may sit anywhere in it.
    bool found = any_call_matches(calls, TENSORFLOW_GATE) || name.starts_with("tf_") ||
                 name.starts_with("tensorflow_") || any_hit(name, TENSORFLOW_NAME_MARKERS, Match::Contains);
    py::object info;
    if (found) {
        // These four flags come from the name alone and do not exclude each other; "train_model"
        // sets both model and training.
        bool model = contains(name, "model") || contains(name, "network");
        bool training = contains(name, "train") || contains(name, "fit");
        bool prediction = contains(name, "predict") || contains(name, "inference");
        bool data = contains(name, "data") || contains(name, "preprocess");
        bool keras = false, eager = false, graph = false;
        Ops model_ops, data_ops, training_ops;
        // Each call lands in at most one bucket, the first branch whose substring it holds.
        // "keras.layers.Dense" goes to model_ops with uses_keras, and
        // "tf.data.Dataset.from_tensor_slices" goes to data_ops. "tf.reduce_sum" falls through to
        // the last branch and sets eager, while "tf.compat.v1.disable_eager_execution" sets
        // nothing.
        for (const std::string& ds : calls) {
            sv d = ds;
            if (contains(d, "keras.")) {
                keras = true;
                model_ops.push_back(d);
            } else if (contains(d, "tf.data.")) {
                data_ops.push_back(d);
            } else if (contains(d, "fit(") || contains(d, "compile(")) {
                training_ops.push_back(d);
            } else if (contains(d, "tf.Graph(") || contains(d, "tf.Session(")) {
                graph = true;
            } else if (contains(d, "tf.") && !contains(d, "tf.compat.v1")) {
                eager = true;
            }
        }
        info = new_dict();
        set_bool(info, key<"is_model_function">(), model);
        set_bool(info, key<"is_training_function">(), training);
        set_bool(info, key<"is_prediction_function">(), prediction);
        set_bool(info, key<"is_data_processing">(), data);
        set_bool(info, key<"uses_keras">(), keras);
        set_bool(info, key<"uses_eager_execution">(), eager);
        set_bool(info, key<"uses_graph_mode">(), graph);
        set(info, key<"model_operations">(), text_list(model_ops));
        set(info, key<"data_operations">(), text_list(data_ops));
        set(info, key<"training_operations">(), text_list(training_ops));
    }
    // info is created only inside the found branch. A function that fails the gate gets the flag
    // and no tensorflow_info.
    write_outcome(record, key<"tensorflow_info">(), key<"is_tensorflow">(), info);
}

// ---------------------------------------------------------------------------
// PyTorch

void detect_pytorch_use(const FunctionFacts& facts, py::handle record) {
    const std::vector<std::string>& calls = facts.top_level_calls;
    const sv name = facts.name;
    bool found = any_call_matches(calls, PYTORCH_GATE) || name.starts_with("torch_") ||
                 name.starts_with("pytorch_") || any_hit(name, PYTORCH_NAME_MARKERS, Match::Contains) ||
                 name == "forward" || name == "backward";
    py::object info;
    if (found) {
        bool model = contains(name, "model") || contains(name, "network");
        // A function named "forward" is reported both as a forward pass and as a training
        // function.
        bool training = contains(name, "train") || name == "forward";
        bool forward = name == "forward";
        bool data = contains(name, "data") || contains(name, "preprocess");
        bool autograd = false, cuda = false;
        Ops model_ops, tensor_ops, training_ops;
        // The first matching branch wins. "torch.nn.Linear" holds "nn." and is a model op, not a
        // tensor op. "model.cuda" passes the first three tests without a hit and sets uses_cuda.
        for (const std::string& ds : calls) {
            sv d = ds;
            if (contains(d, "nn.")) {
                model_ops.push_back(d);
            } else if (contains(d, "torch.tensor") || contains(d, "torch.")) {
                tensor_ops.push_back(d);
            } else if (contains(d, "backward(") || contains(d, "zero_grad(")) {
                autograd = true;
                training_ops.push_back(d);
            } else if (contains(d, "cuda") || contains(d, ".to(")) {
                cuda = true;
            }
        }
        info = new_dict();
        set_bool(info, key<"is_model_function">(), model);
        set_bool(info, key<"is_training_function">(), training);
        set_bool(info, key<"is_forward_pass">(), forward);
        set_bool(info, key<"is_data_processing">(), data);
        set_bool(info, key<"uses_autograd">(), autograd);
        set_bool(info, key<"uses_cuda">(), cuda);
        set(info, key<"model_operations">(), text_list(model_ops));
        set(info, key<"tensor_operations">(), text_list(tensor_ops));
        set(info, key<"training_operations">(), text_list(training_ops));
    }
    write_outcome(record, key<"pytorch_info">(), key<"is_pytorch">(), info);
}

// ---------------------------------------------------------------------------
// scikit-learn

void detect_sklearn_use(const FunctionFacts& facts, py::handle record) {
    const std::vector<std::string>& calls = facts.top_level_calls;
    const sv name = facts.name;
    // Only "sklearn_" is a prefix test; the name markers are searched anywhere in the name.
    bool found = any_call_matches(calls, SKLEARN_GATE) || name.starts_with("sklearn_") ||
                 any_hit(name, SKLEARN_NAME_MARKERS, Match::Contains);
    py::object info;
    if (found) {
        // Name-based flags: "fit_classifier" sets is_ml_model and "transform_features" sets
        // is_preprocessing.
        bool ml_model = contains(name, "model") || contains(name, "classifier") || contains(name, "regressor");
        bool preprocessing = contains(name, "preprocess") || contains(name, "transform");
        bool evaluation = contains(name, "score") || contains(name, "evaluate");
        bool pipeline = false, cross_validation = false, grid_search = false;
        Ops model_ops, preprocessing_ops, evaluation_ops;
        // Branch order matters. "model_selection.cross_val_score" goes to evaluation_ops with
        // cross-validation, "GridSearchCV" to model_ops with grid search, and
        // "preprocessing.StandardScaler" to preprocessing_ops. A call matching no branch is
        // dropped.
        for (const std::string& ds : calls) {
            sv d = ds;
            if (contains(d, "Pipeline(")) {
                pipeline = true;
                model_ops.push_back(d);
            } else if (contains(d, "cross_val")) {
                cross_validation = true;
                evaluation_ops.push_back(d);
            } else if (contains(d, "GridSearch") || contains(d, "RandomizedSearch")) {
                grid_search = true;
                model_ops.push_back(d);
            } else if (contains(d, "Scaler") || contains(d, "Encoder")) {
                preprocessing_ops.push_back(d);
            } else if (contains(d, "fit(") || contains(d, "predict(")) {
                model_ops.push_back(d);
            } else if (contains(d, "score(")) {
                evaluation_ops.push_back(d);
            }
        }
        info = new_dict();
        set_bool(info, key<"is_ml_model">(), ml_model);
        set_bool(info, key<"is_preprocessing">(), preprocessing);
        set_bool(info, key<"is_evaluation">(), evaluation);
        set_bool(info, key<"uses_pipeline">(), pipeline);
        set_bool(info, key<"uses_cross_validation">(), cross_validation);
        set_bool(info, key<"uses_grid_search">(), grid_search);
        set(info, key<"model_operations">(), text_list(model_ops));
        set(info, key<"preprocessing_operations">(), text_list(preprocessing_ops));
        set(info, key<"evaluation_operations">(), text_list(evaluation_ops));
    }
    write_outcome(record, key<"sklearn_info">(), key<"is_sklearn">(), info);
}

// ---------------------------------------------------------------------------
// Transformers

void detect_transformers_use(const FunctionFacts& facts, py::handle record) {
    const std::vector<std::string>& calls = facts.top_level_calls;
    const sv name = facts.name;
    bool found = any_call_matches(calls, TRANSFORMERS_GATE) || name.starts_with("transformers_") ||
                 any_hit(name, TRANSFORMERS_NAME_MARKERS, Match::Contains);
    py::object info;
    if (found) {
        // Read from the name alone; "bert_tokenizer", for example, sets both is_nlp_model and
        // is_tokenization.
        bool nlp_model = contains(name, "model") || contains(name, "bert") || contains(name, "gpt");
        bool tokenization = contains(name, "tokenizer") || contains(name, "encode") || contains(name, "decode");
        bool training = contains(name, "train") || contains(name, "finetune");
        bool inference = contains(name, "predict") || contains(name, "generate");
        std::optional<sv> model_type;
        // The roberta exclusion is needed because "roberta" contains "bert": "roberta_classifier"
        // skips BERT, is not GPT, and takes RoBERTa. The name only gives a first guess that calls
        // can replace.
        if (contains(name, "bert") && !contains(name, "roberta")) model_type = "BERT";
        else if (contains(name, "gpt")) model_type = "GPT";
        else if (contains(name, "roberta")) model_type = "RoBERTa";
        else if (contains(name, "t5")) model_type = "T5";
        bool pipeline = false, trainer = false;
        Ops model_ops, tokenizer_ops, training_ops;
        // Tokenizer is tested before Model, so "AutoTokenizer.from_pretrained" is a tokenizer op
        // while "AutoModel.from_pretrained" is a model op.
        for (const std::string& ds : calls) {
            sv d = ds;
            if (contains(d, "pipeline(")) {
                pipeline = true;
                model_ops.push_back(d);
            } else if (contains(d, "Trainer(")) {
                trainer = true;
                training_ops.push_back(d);
            } else if (contains(d, "Tokenizer") || contains(d, "tokenize")) {
                tokenizer_ops.push_back(d);
            } else if (contains(d, "Model") || contains(d, "from_pretrained")) {
                model_ops.push_back(d);
            } else if (contains(d, "train(") || contains(d, "TrainingArguments")) {
                training_ops.push_back(d);
            }
            // Runs for every call, apart from the bucket chain, so the last call naming a family
            // overrides both the name guess and any earlier call. The test is case-sensitive:
            // "RobertaModel.from_pretrained" lacks "Bert" and yields RoBERTa.
            if (contains(d, "Bert")) model_type = "BERT";
            else if (contains(d, "GPT")) model_type = "GPT";
            else if (contains(d, "Roberta")) model_type = "RoBERTa";
            else if (contains(d, "T5")) model_type = "T5";
        }
        info = new_dict();
        set_bool(info, key<"is_nlp_model">(), nlp_model);
        set_bool(info, key<"is_tokenization">(), tokenization);
        set_bool(info, key<"is_training">(), training);
        set_bool(info, key<"is_inference">(), inference);
        set_bool(info, key<"uses_pipeline">(), pipeline);
        set_bool(info, key<"uses_trainer">(), trainer);
        // model_type is written as None when neither the name nor any call named a family.
        if (model_type) set_text(info, key<"model_type">(), *model_type);
        else set(info, key<"model_type">(), none());
        set(info, key<"model_operations">(), text_list(model_ops));
        set(info, key<"tokenizer_operations">(), text_list(tokenizer_ops));
        set(info, key<"training_operations">(), text_list(training_ops));
    }
    write_outcome(record, key<"transformers_info">(), key<"is_transformers">(), info);
}

// ---------------------------------------------------------------------------
// Experiment tracking (MLflow, Weights & Biases)

void detect_mltracking_use(const FunctionFacts& facts, py::handle record) {
    const std::vector<std::string>& calls = facts.top_level_calls;
    const sv name = facts.name;
    bool found = any_call_matches(calls, MLTRACKING_GATE) || name.starts_with("mlflow_") ||
                 name.starts_with("wandb_") || any_hit(name, MLTRACKING_NAME_MARKERS, Match::Contains);
    py::object info;
    if (found) {
        // Example: "log_model_artifact" sets is_model_logging because it holds "log" together with
        // "model".
        bool experiment = contains(name, "experiment") || contains(name, "track");
        bool model_logging = contains(name, "log") && (contains(name, "model") || contains(name, "artifact"));
        bool tuning = contains(name, "sweep") || contains(name, "hyperparameter");
        bool mlflow = false, wandb = false;
        Ops tracking_ops, logging_ops, experiment_ops;
        for (const std::string& ds : calls) {
            sv d = ds;
            // mlflow calls are split by substring. "mlflow.log_metric" is a logging op and
            // "mlflow.start_run" an experiment op through "run". "mlflow.autolog", which lacks
            // "log_", is a tracking op.
            if (contains(d, "mlflow.")) {
                mlflow = true;
                if (contains(d, "log_")) logging_ops.push_back(d);
                else if (contains(d, "experiment") || contains(d, "run")) experiment_ops.push_back(d);
                else tracking_ops.push_back(d);
            } else if (contains(d, "wandb.")) {
                wandb = true;
                // wandb calls split by different words: "wandb.log" and "wandb.save" are logging
                // ops, "wandb.init" is an experiment op and "wandb.watch" is a tracking op.
                if (contains(d, "log") || contains(d, "save")) logging_ops.push_back(d);
                else if (contains(d, "init") || contains(d, "sweep")) experiment_ops.push_back(d);
                else tracking_ops.push_back(d);
            }
            // Checks every top-level call, including calls from neither library, and can only turn
            // tuning on; the name test above may already have set it.
            if (contains(d, "sweep") || contains(d, "agent")) tuning = true;
        }
        info = new_dict();
        set_bool(info, key<"uses_mlflow">(), mlflow);
        set_bool(info, key<"uses_wandb">(), wandb);
        set_bool(info, key<"is_experiment_tracking">(), experiment);
        set_bool(info, key<"is_model_logging">(), model_logging);
        set_bool(info, key<"is_hyperparameter_tuning">(), tuning);
        set(info, key<"tracking_operations">(), text_list(tracking_ops));
        set(info, key<"logging_operations">(), text_list(logging_ops));
        set(info, key<"experiment_operations">(), text_list(experiment_ops));
    }
    // Reached on both paths. info stays null when the gate fails, so only the flag is written.
    write_outcome(record, key<"mltracking_info">(), key<"is_mltracking">(), info);
}

}  // namespace qv
