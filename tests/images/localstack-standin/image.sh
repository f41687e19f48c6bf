# The LocalStack stand-in: moto's server behind a wrapper (see README.md), tagged as the image the system
# runs by default, and one tag per fault mode, chosen through the dependency's image_tag.
need_base trixie
localstack=localstack/localstack:4.14.0
if ! present "$localstack"; then
  build "$localstack" "$images/localstack-standin"
  # The fault variants are built FROM the image; a new image needs new variants.
  docker image ls --format '{{.Repository}}:{{.Tag}}' localstack/localstack |
    grep -F "$localstack-" | xargs -r docker image rm >/dev/null || true
fi
variant "$localstack-lambda-pending" "$localstack" STANDIN_FAULT=lambda-pending
variant "$localstack-lambda-failed" "$localstack" STANDIN_FAULT=lambda-failed
variant "$localstack-lambda-failed-no-reason" "$localstack" STANDIN_FAULT=lambda-failed-no-reason
variant "$localstack-put-targets-rejected" "$localstack" STANDIN_FAULT=put-targets-rejected
variant "$localstack-purge-refused" "$localstack" STANDIN_FAULT=purge-refused
variant "$localstack-hang" "$localstack" STANDIN_FAULT=hang
variant "$localstack-hang-purge" "$localstack" STANDIN_FAULT=hang:PurgeQueue
variant "$localstack-slow" "$localstack" STANDIN_FAULT=slow:1500
variant "$localstack-health-503" "$localstack" STANDIN_FAULT=health-503
variant "$localstack-health-error-sqs" "$localstack" STANDIN_FAULT=health-error:sqs
variant "$localstack-never-ready" "$localstack" STANDIN_FAULT=never-ready
