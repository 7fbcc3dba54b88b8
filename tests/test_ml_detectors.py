"""The machine-learning detector steps of the function record: TensorFlow,
PyTorch, scikit-learn, Transformers and experiment tracking."""

import pytest

import quorvel_utils
from record_keys import DETECTOR_FLAGS

FLAGS = ["is_tensorflow", "is_pytorch", "is_sklearn", "is_transformers", "is_mltracking"]
INFO = {
    "is_tensorflow": "tensorflow_info",
    "is_pytorch": "pytorch_info",
    "is_sklearn": "sklearn_info",
    "is_transformers": "transformers_info",
    "is_mltracking": "mltracking_info",
}
INFO_KEYS = {
    "tensorflow_info": [
        "is_model_function", "is_training_function", "is_prediction_function", "is_data_processing",
        "uses_keras", "uses_eager_execution", "uses_graph_mode",
        "model_operations", "data_operations", "training_operations",
    ],
    "pytorch_info": [
        "is_model_function", "is_training_function", "is_forward_pass", "is_data_processing",
        "uses_autograd", "uses_cuda", "model_operations", "tensor_operations", "training_operations",
    ],
    "sklearn_info": [
        "is_ml_model", "is_preprocessing", "is_evaluation", "uses_pipeline", "uses_cross_validation",
        "uses_grid_search", "model_operations", "preprocessing_operations", "evaluation_operations",
    ],
    "transformers_info": [
        "is_nlp_model", "is_tokenization", "is_training", "is_inference", "uses_pipeline",
        "uses_trainer", "model_type", "model_operations", "tokenizer_operations", "training_operations",
    ],
    "mltracking_info": [
        "uses_mlflow", "uses_wandb", "is_experiment_tracking", "is_model_logging",
        "is_hyperparameter_tuning", "tracking_operations", "logging_operations", "experiment_operations",
    ],
}


def function_record(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    (rec,) = result["functions"].values()
    return rec


def detector_tail(rec):
    keys = list(rec)
    return keys[keys.index("type_summary") + 1:]


# (source, {info key: expected fields}); detectors not named find nothing.
CASES = [
    (
        "def build():\n    model = tf.keras.Sequential([1])\n",
        {"tensorflow_info": {"uses_keras": True, "uses_eager_execution": False,
                             "model_operations": ["tf.keras.Sequential"]}},
    ),
    (
        "def run():\n    tf.random.set_seed(1)\n    ds = tf.data.Dataset.range(3)\n",
        {"tensorflow_info": {"uses_eager_execution": True, "data_operations": ["tf.data.Dataset.range"],
                             "training_operations": [], "uses_graph_mode": False}},
    ),
    (
        "def run():\n    tf.compat.v1.disable_eager_execution()\n",
        {"tensorflow_info": {"uses_eager_execution": False, "model_operations": []}},
    ),
    (
        # Found by name alone by four detectors; experiment tracking has no "_model".
        "def train_model():\n    pass\n",
        {
            "tensorflow_info": {"is_model_function": True, "is_training_function": True,
                                "model_operations": [], "data_operations": [], "training_operations": []},
            "pytorch_info": {"is_model_function": True, "is_training_function": True, "is_forward_pass": False},
            "sklearn_info": {"is_ml_model": True},
            "transformers_info": {"is_nlp_model": True, "is_training": True, "model_type": None},
        },
    ),
    (
        "def forward(self, x):\n    return self.fc(x)\n",
        {"pytorch_info": {"is_forward_pass": True, "is_training_function": True, "model_operations": []}},
    ),
    (
        "def step():\n    x = torch.zeros(3)\n    y = model.to(device)\n    z = x.cuda()\n    loss.backward()\n",
        {"pytorch_info": {"tensor_operations": ["torch.zeros"], "uses_cuda": True,
                          "uses_autograd": False, "training_operations": []}},
    ),
    (
        "def net():\n    layer = nn.Linear(2, 3)\n    torch.manual_seed(0)\n    nn.init.zeros_(w)\n",
        {"pytorch_info": {"model_operations": ["nn.Linear", "nn.init.zeros_"],
                          "tensor_operations": ["torch.manual_seed"]}},
    ),
    (
        # A call name without "sklearn." does not open the gate...
        "def tune():\n    search = GridSearchCV(est, grid)\n",
        {},
    ),
    (
        # ...but the name does, and the call is then described.
        "def tune_grid_search():\n    search = GridSearchCV(est, grid)\n    s = StandardScaler()\n"
        "    sc = sklearn.model_selection.cross_val_score(m, x)\n",
        {"sklearn_info": {"uses_grid_search": True, "uses_cross_validation": True,
                          "model_operations": ["GridSearchCV"], "preprocessing_operations": ["StandardScaler"],
                          "evaluation_operations": ["sklearn.model_selection.cross_val_score"],
                          "uses_pipeline": False}},
    ),
    (
        "def load(name):\n    tok = AutoTokenizer.from_pretrained(name)\n",
        {"transformers_info": {"tokenizer_operations": ["AutoTokenizer.from_pretrained"],
                               "model_operations": [], "model_type": None}},
    ),
    (
        "def roberta_encode(text):\n    m = AutoModel.from_pretrained(text)\n",
        {"transformers_info": {"model_type": "RoBERTa", "is_nlp_model": True, "is_tokenization": True,
                               "model_operations": ["AutoModel.from_pretrained"]}},
    ),
    (
        # A later call's model type replaces the one the name gave.
        "def gpt_generate():\n    m = BertModel.from_pretrained('x')\n",
        {"transformers_info": {"model_type": "BERT", "is_inference": True, "is_nlp_model": True,
                               "model_operations": ["BertModel.from_pretrained"]}},
    ),
    (
        "def track():\n    mlflow.log_metric('acc', 1.0)\n    mlflow.start_run()\n    mlflow.set_tag('a', 1)\n"
        "    wandb.init()\n    wandb.agent(sweep_id)\n    wandb.log({})\n",
        {"mltracking_info": {"uses_mlflow": True, "uses_wandb": True, "is_experiment_tracking": True,
                             "is_hyperparameter_tuning": True,
                             "logging_operations": ["mlflow.log_metric", "wandb.log"],
                             "experiment_operations": ["mlflow.start_run", "wandb.init"],
                             "tracking_operations": ["mlflow.set_tag", "wandb.agent"]}},
    ),
    (
        "def log_model_artifact():\n    pass\n",
        {"mltracking_info": {"is_model_logging": True, "uses_mlflow": False, "logging_operations": []},
         # "_model" opens three more gates by name.
         "tensorflow_info": {}, "pytorch_info": {}, "sklearn_info": {}, "transformers_info": {}},
    ),
    (
        # Awaited, nested and argument calls are not looked at.
        "async def f():\n    await model.fit(x)\n    if x:\n        tf.constant(1)\n    print(torch.zeros(1))\n",
        {},
    ),
    (
        # A returned call and an annotated assignment are statement values too.
        "def f():\n    y: int = wandb.config.get('y')\n    return tf.constant(1)\n",
        {"tensorflow_info": {"uses_eager_execution": True},
         "mltracking_info": {"uses_wandb": True, "tracking_operations": ["wandb.config.get"]}},
    ),
    (
        "def f():\n    tf.constant(1)\n    tf.constant(1)\n",
        {"tensorflow_info": {"uses_eager_execution": True}},
    ),
]


@pytest.mark.parametrize("src, found", CASES)
def test_ml_detectors(src, found):
    rec = function_record(src)
    # The other detectors find nothing and write their flags first.
    expected_tail = [flag for flag in DETECTOR_FLAGS if flag not in FLAGS]
    for flag in FLAGS:
        if INFO[flag] in found:
            expected_tail.append(INFO[flag])
        expected_tail.append(flag)
    assert detector_tail(rec) == expected_tail
    for flag in FLAGS:
        assert rec[flag] is (INFO[flag] in found)
    for info_key, fields in found.items():
        info = rec[info_key]
        assert list(info) == INFO_KEYS[info_key]
        for field, value in fields.items():
            assert info[field] == value, (info_key, field)
            assert type(info[field]) is type(value), (info_key, field)


def test_operations_list_every_call_with_repeats():
    rec = function_record("def f():\n    a = tf.keras.layers.Dense(1)\n    b = tf.keras.layers.Dense(2)\n")
    assert rec["tensorflow_info"]["model_operations"] == ["tf.keras.layers.Dense"] * 2


def test_methods_are_not_examined():
    result = quorvel_utils.analyze_python_code("class C:\n    def train_model(self):\n        tf.constant(1)\n", None)
    method = result["classes"]["C"]["methods"]["train_model"]
    assert not any(key in method for key in FLAGS + list(INFO.values()))
